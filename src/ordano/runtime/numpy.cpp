// The one NumPy C API table of an extension, loaded by import_numpy().
#define ORDANO_NUMPY_API_OWNER
#include "numpy.h"

namespace ordano::rt {

int import_numpy() {
    if (PyArray_API != nullptr) return 0;
    return PyArray_ImportNumPyAPI();
}

}  // namespace ordano::rt
