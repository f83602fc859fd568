// The module function is_extreme and SIFT.extreme: the candidate extrema of one octave.
#pragma once
#include <Python.h>

namespace ordano::sift {

// The module's own is_extreme, set by the module body: while the global still names it,
// SIFT.extreme scans natively.
extern PyObject* own_is_extreme;

// Bodies of is_extreme(image, ref_image, radius) and SIFT.extreme(self, layer_index); args as the
// runtime binds them.
PyObject* is_extreme_body(PyObject* const* args);
PyObject* extreme_body(PyObject* const* args);

}  // namespace ordano::sift
