#include "method_glue.h"

namespace ordano::sift {

State state;

PyObject* attr(PyObject* obj, const char* name) { return PyObject_GetAttrString(obj, name); }

}  // namespace ordano::sift
