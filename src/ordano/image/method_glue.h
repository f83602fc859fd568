// Object plumbing shared by the sift module's method bodies.
#pragma once
#include <initializer_list>

#include "ordano/runtime/runtime.h"

namespace ordano::sift {

// Builtins bound once, when the module loads.
extern PyObject* builtin_min;
extern PyObject* builtin_round;
extern PyObject* builtin_range;

PyObject* attr(PyObject* obj, const char* name);

// global.name, with the global read now.
PyObject* global_attr(const char* global, const char* name);

// callable(*args, **{name: value}) for a single keyword.
PyObject* call_kw(PyObject* callable, std::initializer_list<PyObject*> args, const char* keyword, PyObject* value);

// Clamps an index-like object to a C range wide enough for any array extent.
int as_extent(PyObject* obj, long long* out);

}  // namespace ordano::sift
