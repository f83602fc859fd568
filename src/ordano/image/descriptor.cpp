#include "descriptor.h"

namespace ordano::sift {

PyObject* desc_body(PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "SIFT.desc is being written");
    return nullptr;
}

}  // namespace ordano::sift
