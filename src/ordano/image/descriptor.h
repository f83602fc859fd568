// SIFT.desc: descriptor rows for keypoint records.
#pragma once
#include <Python.h>

namespace ordano::sift {
// Body of SIFT.desc(self, keypoints); args as the runtime binds them.
PyObject* desc_body(PyObject* const* args);
}  // namespace ordano::sift
