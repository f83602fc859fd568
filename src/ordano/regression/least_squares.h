// The batched least-squares fit: normal equations per model, inversion with partial pivoting, an
// orthogonal refactoring of the models that this would leave without enough correct digits, and
// the statistics of an OlsResult dict.
#pragma once
#include <vector>

#include "design.h"

namespace ordano::linear {

// Supplies, model by model, what the fit needs of each design. Called without the GIL.
class DesignSource {
public:
    virtual ~DesignSource() = default;
    // XᵀX (upper triangle of a row-major p × p matrix), Xᵀy and Xᵀ1 (the column sums) of model j.
    virtual void normal_equations(Py_ssize_t j, double* gram, double* xty, double* sums) = 0;
    // Sums over the observations of (X·coef - y)² and (X·coef - y_mean)² for model j, from the
    // fitted values themselves: the fit's fallback where the normal equations lose the digits.
    virtual void residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr) = 0;
    // The design of model j, ones column included, column by column: column a at columns + a·stride.
    virtual void design_columns(Py_ssize_t j, double* columns, Py_ssize_t stride) = 0;
};

struct FitShape {
    std::vector<npy_intp> leading;  // stack axes of the results, empty for one design
    Py_ssize_t models = 1;
    Py_ssize_t n = 0;  // observations
    Py_ssize_t k = 0;  // variables, without the ones column
    Py_ssize_t p = 0;  // coefficients
};

// Fits every model of `source` against `y` and returns the OlsResult dict (new reference), or
// nullptr with an exception set.
PyObject* fit(DesignSource& source, const FitShape& shape, const Response& y, double eps);

// ols itself: X and y as the caller gave them.
PyObject* ols(PyObject* X, PyObject* y, PyObject* bias, double eps);

}  // namespace ordano::linear
