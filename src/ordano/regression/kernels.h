// The loops over observations that every design source shares. Sharing them is what makes a fit
// of column subsets of one matrix agree exactly with a fit of the same columns copied into a stack:
// each sum runs over the observations in the same order with the same operations.
#pragma once
#include <Python.h>

// The loops over observations and the inversions dominate every fit: they are compiled for AVX2 (with
// FMA) too, chosen at load where the processor has it.
#include "ordano/runtime/dispatch.h"

namespace ordano::linear {

// Rows handed to the kernels are read in whole vectors of 4: `padded(k)` values of each row must
// be readable, those past k being scratch (zero padding, or the start of the next row).
constexpr Py_ssize_t kBlockRows = 64;
inline Py_ssize_t padded(Py_ssize_t k) { return (k + 3) & ~Py_ssize_t{3}; }

// Work between two looks at pending signals (Ctrl-C) in a long fit, counted in these kernels'
// multiply-adds (p²·n for the normal equations of n rows), of which one thread does about 10¹⁰ a
// second: some tens of milliseconds.
constexpr double kWorkBetweenChecks = 4e8;

// The normal equations of a block of rows, laid out in a (K + 2) × K matrix, K = padded(k):
// rows 0..K-1 hold rowsᵀ·rows (upper triangle; entries left of the diagonal and those of the
// padding are scratch), row K holds the column sums 1ᵀ·rows and row K + 1 holds yᵀ·rows.
inline Py_ssize_t gram_size(Py_ssize_t k) { return (padded(k) + 2) * padded(k); }

// Adds `count` rows of k values (`row_stride` values apart) and their responses y to `gram`, and
// Σy to *y_sum. Each entry is summed over the block's rows in order, then added to the total.
// `ahead`, unless null, is where the next block's rows start: they are requested from memory while
// this block is summed.
void accumulate_rows(const double* rows, Py_ssize_t row_stride, Py_ssize_t count, Py_ssize_t k, const double* y,
                     double* gram, double* y_sum, const double* ahead = nullptr);

// out[i] = start + rows[i]·coef, summed over the k columns in order.
void fitted_values(const double* rows, Py_ssize_t count, Py_ssize_t k, Py_ssize_t stride, double start,
                   const double* coef, double* out);

// fitted[i] += column[i] * coef: the column-at-a-time form of fitted_values, same sums.
void add_column(const double* column, Py_ssize_t count, double coef, double* fitted);

// Adds (fitted - y)² to *sse and (fitted - y_mean)² to *ssr, observation by observation.
void residual_sums(const double* fitted, const double* y, Py_ssize_t count, double y_mean, double* sse, double* ssr);

}  // namespace ordano::linear
