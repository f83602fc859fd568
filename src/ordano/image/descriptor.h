// SIFT.desc: descriptor rows for keypoint records.
#pragma once
#include "ordano/runtime/function.h"

namespace ordano::sift {
inline constexpr rt::Param desc_params[] = {
    {.name = "self"}, {.name = "keypoints", .kind = rt::Kind::ExactList, .annotation = "list"}};
PyObject* desc_body(PyObject* const* args);
}  // namespace ordano::sift
