// The module function is_extreme and SIFT.extreme: the candidate extrema of one octave.
#pragma once
#include <Python.h>

namespace ordano::sift {

// Bodies of is_extreme(image, ref_image, radius) and SIFT.extreme(self, layer_index); args as the
// runtime binds them.
PyObject* is_extreme_body(PyObject* const* args);
PyObject* extreme_body(PyObject* const* args);

}  // namespace ordano::sift
