// rt::WithoutGil, the one way glue lets other threads run around a pure C++ loop.
#pragma once
#include <Python.h>

namespace ordano::rt {

// Releases the GIL for its lifetime when `release` is true (callers pass whether the work is large
// enough to be worth the switch), taking it back on any exit. Nothing in its scope may touch a
// Python object.
class WithoutGil {
public:
    explicit WithoutGil(bool release = true) : saved_(release ? PyEval_SaveThread() : nullptr) {}
    ~WithoutGil() {
        if (saved_) PyEval_RestoreThread(saved_);
    }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace ordano::rt
