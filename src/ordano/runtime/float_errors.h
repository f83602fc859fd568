// Floating-point conditions reported as NumPy reports its own: under the caller's numpy.errstate.
#pragma once
#include <Python.h>

namespace ordano::rt {

// The conditions NumPy tells apart, as its NPY_FPE_* bits.
enum FloatError : int { kDivideByZero = 1, kOverflow = 2, kUnderflow = 4, kInvalid = 8 };

// The conditions among the C floating-point exception flags `fe_flags` (FE_* bits, as
// std::fetestexcept returns them).
int float_errors_of(int fe_flags);

// Reports `errors` (FloatError bits) of an operation named `operation` ("divide", "sqrt", ...) as
// NumPy's ufuncs do, under the calling thread's errstate: "divide by zero encountered in divide"
// as a RuntimeWarning by default, FloatingPointError under "raise", the seterrcall handler under
// "call" and "log", nothing under "ignore"; divide, overflow, underflow, invalid in that order.
// 0, or -1 with an exception set. Needs the GIL and import_numpy().
int report_float_errors(const char* operation, int errors);

// Loads NumPy's ufunc C API, which report_float_errors uses; import_numpy() calls it.
int import_ufunc_api();

}  // namespace ordano::rt
