// ols as NumPy's own expressions, one after the other, for the inputs whose infinities only NumPy's
// arithmetic puts where it does: an infinite response, whose infinities reach each coefficient
// through the weights of (XᵀX + eps·I)⁻¹Xᵀ, with a weight's sign, or as NaN where a weight is
// exactly 0; and an infinite eps, which makes eps·I NaN off its diagonal.
#pragma once
#include <Python.h>

namespace ordano::linear {

// What the NumPy expressions start from: the caller's X and y as ndarrays of their own dtypes and
// shapes, which the fit has checked, and whether to add the ones column.
struct GivenInputs {
    PyObject* X;
    PyObject* y;
    bool bias;
};

// Whether y (n doubles) holds ±inf.
bool holds_infinity(const double* y, Py_ssize_t n);

// The OlsResult of the given inputs, n and k being X's observations and variables. A new dict, or
// nullptr with an exception set.
PyObject* formulated_ols(const GivenInputs& given, double eps, Py_ssize_t n, Py_ssize_t k);

}  // namespace ordano::linear
