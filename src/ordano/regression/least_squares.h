// The batched least-squares fit: normal equations per model, inversion with partial pivoting, an
// orthogonal refactoring of the models that this would leave without enough correct digits, and
// the statistics of an OlsResult dict.
#pragma once
#include <vector>

#include "design.h"

namespace ordano::linear {

// Supplies, model by model, what the fit needs of each design. Called without the GIL, for several
// models at once from the threads of a parallel loop: each call gets `scratch`, scratch_size()
// values that no other running call shares, and the source itself is only read.
class DesignSource {
public:
    virtual ~DesignSource() = default;
    virtual Py_ssize_t scratch_size() const = 0;
    // Whether normal_equations reads the observations (rather than a Gram matrix summed beforehand).
    virtual bool reads_observations() const = 0;
    // XᵀX (upper triangle of a row-major p × p matrix), Xᵀy and Xᵀ1 (the column sums) of model j.
    virtual void normal_equations(Py_ssize_t j, double* gram, double* xty, double* sums, double* scratch) const = 0;
    // Sums over the observations of (X·coef - y)² and (X·coef - y_mean)² for model j, from the
    // fitted values themselves: the fit's fallback where the normal equations lose the digits.
    virtual void residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr,
                               double* scratch) const = 0;
    // The design of model j, ones column included, column by column: column a at columns + a·stride.
    virtual void design_columns(Py_ssize_t j, double* columns, Py_ssize_t stride, double* scratch) const = 0;
    // The designs as the NumPy statements take them, without the ones column: an ndarray of the
    // caller's dtype whose leading axes number the models (new reference), or nullptr with an
    // exception set. Called with the GIL.
    virtual PyObject* given_designs() const = 0;
};

struct FitShape {
    std::vector<npy_intp> leading;  // stack axes of the results, empty for one design
    Py_ssize_t models = 1;
    Py_ssize_t n = 0;  // observations
    Py_ssize_t k = 0;  // variables, without the ones column
    Py_ssize_t p = 0;  // coefficients
};

// The models whose coefficients the data do not determine: a column is a linear combination of the
// others to working precision (or there are fewer observations than coefficients at eps = 0).
struct Undetermined {
    Py_ssize_t first = -1;  // the first such model, -1 when there is none
    Py_ssize_t count = 0;
    double condition = 0.0;  // the first one's scaled condition number
};

// Fits every model of `source` against `y` and returns the OlsResult dict (new reference), or
// nullptr with an exception set. A model whose numbers are not all finite (eps, y and Σy², its
// XᵀX + eps·I, the values the native route gives it) is fitted by the NumPy statements themselves,
// from the given inputs; so is every model when there are no observations. The results of
// undetermined native models are kept, and listed in *undetermined for the caller's warning.
PyObject* fit(const DesignSource& source, const FitShape& shape, const Response& y, double eps,
              Undetermined* undetermined);

// ols without its warning: the fit of X and y as the caller gave them, its shape and the models
// it found undetermined.
PyObject* ols_fit(PyObject* X, PyObject* y, PyObject* bias, double eps, FitShape* shape, Undetermined* undetermined);

// ols itself, warning where coefficients are not determined.
PyObject* ols(PyObject* X, PyObject* y, PyObject* bias, double eps);

}  // namespace ordano::linear
