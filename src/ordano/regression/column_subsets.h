// Candidate designs as column subsets of one matrix Z = [ones, X_fix, X_wise], whose normal
// equations are summed once: each candidate's XᵀX and Xᵀy are sub-blocks of Z's.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "candidates.h"
#include "kernels.h"
#include "least_squares.h"

namespace ordano::linear {

class ColumnSubsets final : public DesignSource {
public:
    // Builds Z, its normal equations and the response from stepwise's arguments (X_fix may be
    // None); -1 with an exception set on failure.
    int prepare(PyObject* numpy, PyObject* X_wise, Py_ssize_t n_wise, PyObject* y, PyObject* X_fix);

    // What ols would return for the stacked designs of these candidates, which `designs` makes as the
    // NumPy statements do, for the candidates that the statements fit. When some of them are not
    // determined, `warning` receives what to say about them.
    PyObject* fit_step(const Candidates& c, bool bias, double eps, std::function<PyObject*()> designs,
                       std::string* warning);

    Py_ssize_t scratch_size() const override { return kBlockRows; }  // fitted values of a block of rows
    bool reads_observations() const override { return false; }
    void normal_equations(Py_ssize_t j, double* gram, double* xty, double* sums, double*) const override;
    void residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr,
                       double* fitted) const override;
    void design_columns(Py_ssize_t j, double* columns, Py_ssize_t stride, double*) const override;
    PyObject* given_designs() const override;

private:
    Response y_;
    rt::Ref z_;  // a NumPy array, so that memory tracing sees it
    double* z_data_ = nullptr;
    std::vector<double> gram_;  // Z's normal equations, in the layout of accumulate_rows
    std::vector<Py_ssize_t> columns_;
    std::function<PyObject*()> designs_;
    Py_ssize_t n_ = 0, q_ = 0, fixed_ = 0, p_ = 0;
};

}  // namespace ordano::linear
