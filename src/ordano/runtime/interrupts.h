// rt::Interruptible, long pure C++ work done in pieces that stops at Ctrl-C (or any signal handler that raises).
#pragma once
#include <Python.h>

#include <functional>

#include "gil.h"

namespace ordano::rt {

// The interpreter runs its signal handlers only when native work hands control back, so a long loop
// looks at them itself between its pieces, each a small part of a second. Releases the GIL for its
// lifetime when `release` is true, as WithoutGil does, and nothing in its scope may touch a Python
// object but proceed() itself.
class Interruptible {
public:
    explicit Interruptible(bool release = true) : saved_(release ? PyEval_SaveThread() : nullptr) {}
    ~Interruptible() {
        if (saved_) take_gil_back(saved_);
    }
    Interruptible(const Interruptible&) = delete;
    Interruptible& operator=(const Interruptible&) = delete;

    // Takes the GIL back for a moment and runs the pending signal handlers (on the main thread; a call
    // from another thread leaves them to it). False when one raised, KeyboardInterrupt for Ctrl-C: the
    // exception is set, and the work must stop and fail with it.
    bool proceed() {
        if (saved_) take_gil_back(saved_);
        const bool go_on = PyErr_CheckSignals() == 0;
        if (saved_) saved_ = PyEval_SaveThread();
        return go_on;
    }

    // proceed() for pure C++ work that calls it between its pieces (and stops when it returns false).
    std::function<bool()> checks() {
        return [this] { return proceed(); };
    }

private:
    PyThreadState* saved_;
};

}  // namespace ordano::rt
