// The one NumPy C API table of an extension, loaded by import_numpy().
#define ORDANO_NUMPY_API_OWNER
#include "numpy.h"

#include "float_errors.h"

namespace ordano::rt {

int import_numpy() {
    if (PyArray_API == nullptr && PyArray_ImportNumPyAPI() < 0) return -1;
    return import_ufunc_api();
}

}  // namespace ordano::rt
