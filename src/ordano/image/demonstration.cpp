#include "demonstration.h"

namespace ordano::sift {

int run_demonstration(rt::Module&) {
    PyErr_SetString(PyExc_NotImplementedError, "the demonstration is being written");
    return -1;
}

}  // namespace ordano::sift
