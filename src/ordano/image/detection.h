// SIFT.detect: keypoint records of one grey image.
#pragma once
#include <Python.h>

namespace ordano::sift {
// Body of SIFT.detect(self, image, return_desc); args as the runtime binds them.
PyObject* detect_body(PyObject* const* args);
}  // namespace ordano::sift
