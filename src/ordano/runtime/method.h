// Bound methods of the runtime's functions. They behave as the interpreter's bound methods do
// (__func__, __self__, attributes read through to the function, equality, pickling, signature
// without self) but are of their own type: tools that take every types.MethodType for Python
// bytecode they can read (TorchDynamo asks inspect.getfile for its source) leave them alone and
// call them as they call any other extension callable.
#pragma once
#include <Python.h>

namespace ordano::rt {

// A new bound method calling func with self as the first argument.
PyObject* make_method(PyObject* func, PyObject* self);

}  // namespace ordano::rt
