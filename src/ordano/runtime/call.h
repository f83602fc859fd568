// Calls of Python callables from glue (positional arguments, keyword arguments and constants) and the
// interned names they and look-ups share.
#pragma once
#include <Python.h>

#include <initializer_list>

#include "ref.h"

namespace ordano::rt {

// One argument of a call: a borrowed object, or a constant int, bool or str made on the spot.
// A constant that could not be made is null, with the error set; the call then fails with it.
class Arg {
public:
    Arg(PyObject* p) : p_(p) {}
    Arg(const Ref& r) : p_(r.get()) {}
    Arg(int v) : owned_(PyLong_FromLong(v)), p_(owned_) {}
    Arg(bool v) : p_(v ? Py_True : Py_False) {}
    Arg(const char* s) : owned_(PyUnicode_FromString(s)), p_(owned_) {}
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    ~Arg() { Py_XDECREF(owned_); }
    PyObject* get() const { return p_; }

private:
    PyObject* owned_ = nullptr;
    PyObject* p_;
};

// The str of a name literal, interned once per extension at its first use and kept for the life of
// the process (borrowed; nullptr with the error set if it cannot be made). Look-ups by it skip
// hashing a fresh str and hit the attribute cache. Keyed by the literal's address: pass literals only.
PyObject* interned(const char* literal);

// A keyword argument. The name must be a string literal: its str is interned (see interned()) and
// shared by every later call.
struct Keyword {
    const char* name;
    Arg value;
};

// callable(*args, **keywords), keywords passed in the order written.
PyObject* call(PyObject* callable, std::initializer_list<Arg> args, std::initializer_list<Keyword> keywords = {});
// obj.name(*args, **keywords): the attribute is read first, then the arguments are passed.
PyObject* call_method(PyObject* obj, const char* name, std::initializer_list<Arg> args,
                      std::initializer_list<Keyword> keywords = {});

}  // namespace ordano::rt
