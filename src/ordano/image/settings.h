// SIFT.__init__: the settings object, and the parameters it is declared with.
#pragma once
#include "ordano/runtime/function.h"

namespace ordano::sift {

// numpy.pi / 18 and numpy.pi / 4, evaluated when the function object is made.
PyObject* default_angle_bin_size();
PyObject* default_desc_bin_size();

// The signature of SIFT.__init__ in order; rt::Args<init_params> reads arguments by these names.
// upsample and max_value carry no kind, and max_value has no annotation. The two rt::made defaults
// are produced by calling the functions above, not written as constants.
inline constexpr rt::Param init_params[] = {
    {.name = "self"},
    {.name = "sigma", .kind = rt::Kind::Float, .annotation = "float", .value = rt::real(1.6)},
    {.name = "sigma_multiple", .kind = rt::Kind::Float, .annotation = "float", .value = rt::real(3.0)},
    {.name = "n_group", .kind = rt::Kind::ExactInt, .annotation = "int", .value = rt::integer(3)},
    {.name = "upsample", .annotation = "bool", .value = rt::boolean(true)},
    {.name = "contrast", .kind = rt::Kind::Float, .annotation = "float", .value = rt::real(0.04)},
    {.name = "border_width", .kind = rt::Kind::ExactInt, .annotation = "int", .value = rt::integer(5)},
    {.name = "n_attempt", .kind = rt::Kind::ExactInt, .annotation = "int", .value = rt::integer(5)},
    {.name = "angle_bin_size", .kind = rt::Kind::Float, .annotation = "float", .value = rt::made(default_angle_bin_size)},
    {.name = "eigenvalue_rate", .kind = rt::Kind::Float, .annotation = "float", .value = rt::real(10.0)},
    {.name = "scale_rate", .kind = rt::Kind::Float, .annotation = "float", .value = rt::real(1.5)},
    {.name = "peak_rate", .kind = rt::Kind::Float, .annotation = "float", .value = rt::real(0.8)},
    {.name = "desc_bin_size", .kind = rt::Kind::Float, .annotation = "float", .value = rt::made(default_desc_bin_size)},
    {.name = "window_size", .kind = rt::Kind::ExactInt, .annotation = "int", .value = rt::integer(4)},
    {.name = "max_value", .value = rt::real(0.2)},
    {.name = "eps", .kind = rt::Kind::Float, .annotation = "float", .value = rt::real(1e-07)}};
// args follows init_params one slot per entry, self first; returns None, or null with an exception
// set.
PyObject* init_body(PyObject* const* args);

}  // namespace ordano::sift
