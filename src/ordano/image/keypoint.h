// SIFT.keypoint: one octave's candidates refined, oriented and made into keypoint records.
#pragma once
#include <Python.h>

namespace ordano::sift {
// Body of SIFT.keypoint(self, layer_index, extreme_index); args as the runtime binds them.
PyObject* keypoint_body(PyObject* const* args);
}  // namespace ordano::sift
