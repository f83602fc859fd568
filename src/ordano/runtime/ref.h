// rt::Ref, the owning reference every glue function holds its Python objects in.
#pragma once
#include <Python.h>

#include <utility>

namespace ordano::rt {

// Owning reference, for straight-line bodies with several exits.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept { std::swap(p_, o.p_); return *this; }
    // A thread that CPython ends at exit, inside a library call that had released the GIL, unwinds
    // through here without the GIL: its references are left to the exiting process then.
    ~Ref() {
        if (p_ && PyGILState_Check()) Py_DECREF(p_);
    }
    PyObject* get() const { return p_; }
    PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
    void reset(PyObject* p = nullptr) { Py_XDECREF(p_); p_ = p; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace ordano::rt
