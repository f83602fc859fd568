// Small object helpers with the interpreter's wording, shared by the module bodies.
#pragma once
#include <Python.h>

#include <initializer_list>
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
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
    void reset(PyObject* p = nullptr) { Py_XDECREF(p_); p_ = p; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Unpacks exactly n items of a tuple, a list or any iterable into out[0..n) (owned):
// ValueError "too many values to unpack (expected %zd)" or "need more than %zd value%.1s to unpack".
int unpack(PyObject* obj, Py_ssize_t n, Ref* out);

// Builds a class as a class statement does: the metaclass is derived from the bases, its
// __prepare__ makes the namespace, which receives __module__ and __qualname__ and then the members
// in order (references stolen, even on failure). Returns the new class.
PyObject* make_class(const char* name, PyObject* bases,
                     std::initializer_list<std::pair<const char*, PyObject*>> members);

// Calls obj.name(*args) with a C array of borrowed arguments.
PyObject* call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args);
// Calls callable(*args).
PyObject* call(PyObject* callable, std::initializer_list<PyObject*> args);
// Calls callable(*args, keyword=value).
PyObject* call_with_keyword(PyObject* callable, std::initializer_list<PyObject*> args, const char* keyword,
                            PyObject* value);
// global.name, with the module global read now (see global()).
PyObject* global_attr(const char* global, const char* name);

// obj.__index__() clamped to [-bound, bound]. Callers choose a bound beyond every size they work
// with, so that a clamped value behaves as the true one would.
int as_clamped_index(PyObject* obj, long long bound, long long* out);
}  // namespace ordano::rt
