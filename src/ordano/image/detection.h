// SIFT.detect: keypoint records of one grey image.
#pragma once
#include "ordano/runtime/function.h"

namespace ordano::sift {
inline constexpr rt::Param detect_params[] = {
    {.name = "self"},
    {.name = "image", .annotation = "numpy.ndarray"},
    {.name = "return_desc", .annotation = "bool", .value = rt::boolean(true)}};
PyObject* detect_body(PyObject* const* args);
}  // namespace ordano::sift
