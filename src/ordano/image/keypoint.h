// SIFT.keypoint: one octave's candidates refined, oriented and made into keypoint records.
#pragma once
#include "ordano/runtime/function.h"

namespace ordano::sift {
inline constexpr rt::Param keypoint_params[] = {
    {.name = "self"}, {.name = "layer_index", .kind = rt::Kind::ExactInt, .annotation = "int"}, {.name = "extreme_index"}};
PyObject* keypoint_body(PyObject* const* args);
}  // namespace ordano::sift
