#include "method_glue.h"

namespace ordano::sift {

PyObject* builtin_min = nullptr;
PyObject* builtin_round = nullptr;
PyObject* builtin_range = nullptr;

PyObject* attr(PyObject* obj, const char* name) { return PyObject_GetAttrString(obj, name); }

}  // namespace ordano::sift
