// The module function is_extreme and SIFT.extreme: the candidate extrema of one octave.
#pragma once
#include "ordano/runtime/function.h"

namespace ordano::sift {

inline constexpr rt::Param is_extreme_params[] = {
    {.name = "image", .annotation = "numpy.ndarray"},
    {.name = "ref_image", .annotation = "numpy.ndarray", .value = rt::none},
    {.name = "radius", .kind = rt::Kind::ExactInt, .annotation = "int", .value = rt::integer(1)}};
PyObject* is_extreme_body(PyObject* const* args);

inline constexpr rt::Param extreme_params[] = {
    {.name = "self"}, {.name = "layer_index", .kind = rt::Kind::ExactInt, .annotation = "int"}};
PyObject* extreme_body(PyObject* const* args);

}  // namespace ordano::sift
