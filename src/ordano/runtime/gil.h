// rt::WithoutGil, the one way glue lets other threads run around a pure C++ loop (looking at Ctrl-C
// between the pieces of a long one), and what a thread meets when it asks for the GIL back while the
// interpreter exits.
#pragma once
#include <Python.h>

#include <exception>
#include <functional>

namespace ordano::rt {

// Within a catch (...): whether what is caught is the unwinding by which CPython 3.11–3.13 end a daemon
// thread that asks for the GIL while the interpreter finalises (pthread_exit on glibc), which must be
// rethrown: swallowing it aborts the process. That unwinding carries no C++ object, so it is told apart
// here (as is any exception from outside C++, rethrown as well) rather than caught by reference to a
// type, which would bind a reference to nothing.
inline bool ending_thread() { return !std::current_exception(); }

// PyEval_RestoreThread, except that a thread the interpreter would end there is parked for good
// instead, as CPython 3.14 itself does: the unwinding would otherwise run through C++ frames that
// must not be left that way (this destructor's, or owners of Python references, which may not be
// released without the GIL).
void take_gil_back(PyThreadState* saved) noexcept;

// Releases the GIL for its lifetime when `release` is true (callers pass whether the work is large
// enough to be worth the switch), taking it back on any exit. Nothing in its scope may touch a
// Python object but proceed() itself.
class WithoutGil {
public:
    explicit WithoutGil(bool release = true) : saved_(release ? PyEval_SaveThread() : nullptr) {}
    ~WithoutGil() {
        if (saved_) take_gil_back(saved_);
    }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

    // The interpreter runs its signal handlers only when native work hands control back, so a long
    // loop calls this between its pieces, each a small part of a second: it takes the GIL back for a
    // moment and runs the pending handlers (on the main thread; a call from another thread leaves them
    // to it). False when one raised, KeyboardInterrupt for Ctrl-C: the exception is set, and the work
    // must stop and fail with it.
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
