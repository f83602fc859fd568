// ols as NumPy's own expressions, one after the other, for the fits whose numbers are not all finite:
// there only NumPy's arithmetic puts NaN and ±inf where it does (an infinity of y reaches each
// coefficient through the weights of (XᵀX + eps·I)⁻¹Xᵀ with a weight's sign, or as NaN where a weight
// is exactly 0; an infinite eps makes eps·I NaN off its diagonal; a NaN or an overflow in X spreads
// through NumPy's products), and NumPy gives its own warnings.
#pragma once
#include <Python.h>

#include "operation_errors.h"
#include "ordano/runtime/ref.h"

namespace ordano::linear {

// What the NumPy expressions start from: X and y as ndarrays of the caller's dtypes and shapes, which
// the fit has checked, and whether to add the ones column; n and k are X's observations and variables.
struct GivenInputs {
    PyObject* X;
    PyObject* y;
    bool bias;
    Py_ssize_t n, k;
};

// The OlsResult of the given inputs, NumPy reporting each condition as it meets it. A new dict, or
// nullptr with an exception set.
PyObject* formulated_ols(const GivenInputs& given, double eps);

// The per-model values of a stack of m designs (m, n, k), for a fit whose other models take the
// native route: each condition is recorded under its operation, for the fit to report with the
// native models' ones. An exception of the expressions is left pending, `failed_at` naming the
// operation it stopped at.
struct FormulatedRows {
    rt::Ref R2, R2_adj, F, SSE, SSR, coef, std_err, t_stat;
    OpErrors errors;
    Op failed_at = kOpCount;
};

// 0, or -1 with an exception set when the conditions could not be recorded at all.
int formulated_rows(const GivenInputs& given, double eps, FormulatedRows* rows);

}  // namespace ordano::linear
