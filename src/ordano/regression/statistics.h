// The statistics of a fit from its coefficients, sums of squares and inverse diagonals: R2, adjusted
// R2, F, standard errors and t statistics operation by operation as the NumPy statements evaluate them
// over the whole stack, each operation's floating-point conditions reported in its place, and SciPy's
// tests in theirs.
#pragma once
#include <vector>

#include "least_squares.h"
#include "operation_errors.h"

namespace ordano::linear {

// The response's side of the statistics, the same for every model of a fit.
struct ResponseTotals {
    double mean = 0.0, yty = 0.0, sst = 0.0;
    rt::Ref sst_scalar;  // "SST": a NumPy scalar of the response's float type

    // The mean and SST are rounded to the response's float type, as NumPy's reductions are. Needs
    // n > 0. 0, or -1 with an exception set.
    int load(const Response& y);
};

// The float64 result arrays: (…, 1) per model statistics and (…, p) per coefficient ones. Before the
// statistics, std_err holds the diagonal of each model's inverse.
struct ResultArrays {
    rt::Ref r2, r2_adj, f, sse, ssr, coef, std_err, t_stat, abs_t;

    int allocate(const FitShape& shape);
};

double* data_of(const rt::Ref& array);

// Derives the statistics of the models not `formulated` (whose rows the NumPy statements filled in),
// reporting through `reports` every operation up to the t statistics. `f_prob` and `p_value` receive
// SciPy's tests of all models. 0, or -1 with an exception set.
int derive_statistics(const FitShape& shape, const ResponseTotals& y, const ResultArrays& out,
                      const std::vector<unsigned char>& formulated, OpReports& reports, rt::Ref* f_prob,
                      rt::Ref* p_value);

}  // namespace ordano::linear
