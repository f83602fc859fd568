// ols as NumPy's own expressions, one after the other, for the inputs whose infinities only NumPy's
// arithmetic puts where it does: an infinite response, whose infinities reach each coefficient
// through the weights of (XᵀX + eps·I)⁻¹Xᵀ, with a weight's sign, or as NaN where a weight is
// exactly 0; and an infinite eps, which makes eps·I NaN off its diagonal.
#pragma once
#include <Python.h>

namespace ordano::linear {

// Whether the fit of these inputs takes the NumPy expressions: y (n doubles) holds ±inf, or eps is ±inf.
bool needs_formulation(const double* y, Py_ssize_t n, double eps);

// The OlsResult of X and y, ndarrays of a real dtype whose shapes the caller has checked, n and k
// being X's observations and variables. A new dict, or nullptr with an exception set.
PyObject* formulated_ols(PyObject* X, PyObject* y, bool bias, double eps, Py_ssize_t n, Py_ssize_t k);

}  // namespace ordano::linear
