// Views of one octave's float32 image stacks.
#include "octave.h"

namespace ordano::sift {

int load_stack(PyObject* obj, rt::Ref* owner, OctaveStack* view, const char* what) {
    // FORCECAST converts any dtype to float32, and IN_ARRAY makes the result aligned and
    // C-contiguous, which is the layout at() and row() index on.
    owner->reset(PyArray_FROM_OTF(obj, NPY_FLOAT32, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!*owner) return -1;
    auto* array = reinterpret_cast<PyArrayObject*>(owner->get());
    if (PyArray_NDIM(array) != 3) {
        PyErr_Format(PyExc_ValueError, "%s must be a three-dimensional stack of images, not %d-dimensional", what,
                     PyArray_NDIM(array));
        return -1;
    }
    // The view borrows owner's buffer: for example, shape (5, 100, 80) puts at(2, 3, 4) at
    // data[(2·100 + 3)·80 + 4].
    view->data = static_cast<const float*>(PyArray_DATA(array));
    view->depth = PyArray_DIM(array, 0);
    view->rows = PyArray_DIM(array, 1);
    view->cols = PyArray_DIM(array, 2);
    return 0;
}

}  // namespace ordano::sift
