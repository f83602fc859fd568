// Inversion of the normal equations, and the scaled condition number that tells how many digits
// the inverse kept.
#pragma once
#include <Python.h>

namespace ordano::linear {

// Gauss-Jordan inversion with partial pivoting of the p × p matrix `a`, stored in rows of
// P = padded(p) values whose padding is zero; `a` is destroyed and `inv` receives the inverse in
// the same layout. Whole padded rows keep the row operations in full vectors. False when a pivot
// is exactly zero, the condition on which LAPACK reports a singular matrix.
bool invert(double* a, double* inv, Py_ssize_t p);

// The 1-norm condition of the system `gram` + eps·I (upper triangle, p × p) with the computed inverse
// `inverse` (padded rows), scaled to a unit diagonal: D^-½·S·D^-½ and D^½·S⁻¹·D^½. Infinite when the
// inverse overflowed; 0 when the system is not finite or not positive on its diagonal (nothing to
// measure). `root` and `inverse_root` receive p values each.
double scaled_condition(const double* gram, double eps, const double* inverse, Py_ssize_t p, double* root,
                        double* inverse_root);

}  // namespace ordano::linear
