// Ridge least squares by Householder QR: the route for designs whose normal equations would lose
// too many digits. (XᵀX + eps·I)⁻¹Xᵀy is the least-squares solution of the design stacked on
// √eps·I against y stacked on zeros; factoring that stack, never XᵀX, loses about half as many
// digits to the design's condition.
#pragma once
#include <Python.h>

namespace ordano::linear {

// Values of `work` that orthogonal_solve needs.
inline Py_ssize_t orthogonal_work_size(Py_ssize_t rows, Py_ssize_t p) { return rows * p + 2 * rows + 5 * p; }

// The least-squares solution `coef` of design·coef ≈ rhs, its residuals rhs - design·coef in
// `residuals`, the diagonal of (designᵀdesign)⁻¹ in `inverse_diagonal` and in `condition` a lower
// bound, within a factor p, of the 2-norm condition of the design with its columns scaled to unit
// length: the largest ‖column c‖·‖row c of R⁻¹‖. `design` holds rows × p
// values (rows ≥ p) column by column: column c at design + c·rows. False when the triangular factor
// has an exact zero on its diagonal.
bool orthogonal_solve(const double* design, const double* rhs, Py_ssize_t rows, Py_ssize_t p, double* coef,
                      double* residuals, double* inverse_diagonal, double* condition, double* work);

}  // namespace ordano::linear
