// The NumPy expressions of the selection, evaluated as the interpreter evaluates them: the same
// operations on the same operands in the same order, so that overrides and errors behave alike.
#pragma once
#include <Python.h>

#include "ordano/runtime/runtime.h"

namespace ordano::linear {

// `if value:` for a new reference: 1, 0, or -1 with an exception set (also when value is null).
int truth(rt::Ref value);

// obj[key][index] for a str key.
PyObject* item_at(PyObject* obj, const char* key, PyObject* index);

// obj[a, b].
PyObject* item_pair(PyObject* obj, PyObject* a, PyObject* b);

// obj[:, b].
PyObject* columns(PyObject* obj, PyObject* b);

// numpy.c_[a, b], with numpy.c_ read once the operands are made.
PyObject* joined_columns(PyObject* numpy, PyObject* a, PyObject* b);

// numpy.<make>(m).astype(bool).
PyObject* flags(PyObject* numpy, const char* make, Py_ssize_t m);

// filt = filt <join> (values <op> limit), for operands that may have failed; false with an
// exception set.
bool combine(rt::Ref& filt, binaryfunc join, PyObject* values, PyObject* limit, int op);

// (values - values.mean()) / (values.std() + 1), the divisor made first.
PyObject* standardized(PyObject* values, PyObject* one);

}  // namespace ordano::linear
