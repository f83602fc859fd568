// The batched least-squares fit: normal equations per model, inversion with partial pivoting, and
// the statistics of an OlsResult dict, computed without materialising anything but the results.
#pragma once
#include <vector>

#include "design.h"

namespace ordano::linear {

// Supplies, model by model, what the fit needs of each design. Called without the GIL.
class DesignSource {
public:
    virtual ~DesignSource() = default;
    // Adds XᵀX (upper triangle of a row-major p × p matrix) and Xᵀy of model j to zeroed buffers.
    virtual void normal_equations(Py_ssize_t j, double* gram, double* xty) = 0;
    // Sums over the observations of (X·coef - y)² and (X·coef - y_mean)² for model j.
    virtual void residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr) = 0;
};

struct FitShape {
    std::vector<npy_intp> leading;  // stack axes of the results, empty for one design
    Py_ssize_t models = 1;
    Py_ssize_t n = 0;  // observations
    Py_ssize_t k = 0;  // variables, without the ones column
    Py_ssize_t p = 0;  // coefficients
};

// One observation's contribution to the normal equations. Every design source accumulates with this
// kernel, row after row, so that a column's products are summed in the same order whichever other
// columns share the design: fits of column subsets then agree exactly with fits of copied designs.
inline void accumulate_row(const double* row, Py_ssize_t p, double y, double* gram, double* xty) {
    for (Py_ssize_t a = 0; a < p; ++a) {
        const double ra = row[a];
        double* g = gram + a * p;
        for (Py_ssize_t b = a; b < p; ++b) g[b] += ra * row[b];
        xty[a] += ra * y;
    }
}

// Fits every model of `source` against `y` and returns the OlsResult dict (new reference), or
// nullptr with an exception set.
PyObject* fit(DesignSource& source, const FitShape& shape, const Response& y, double eps);

// ols itself: X and y as the caller gave them.
PyObject* ols(PyObject* X, PyObject* y, PyObject* bias, double eps);

}  // namespace ordano::linear
