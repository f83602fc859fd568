// The design source of ols itself: the caller's stack of designs, read block by block.
#pragma once
#include <algorithm>

#include "design.h"
#include "kernels.h"
#include "least_squares.h"

namespace ordano::linear {

// Reads ols' own designs, a (possibly strided) stack, block by block: in place where rows of a
// C-contiguous float64 array can be read in whole vectors, otherwise through a padded copy.
class StackedDesigns final : public DesignSource {
public:
    StackedDesigns(const Designs& X, const Response& y, bool bias) : X_(X), y_(y), bias_(bias), K_(padded(X.k)) {}

    // A block of rows, their normal equations and their fitted values.
    Py_ssize_t scratch_size() const override { return kBlockRows * K_ + gram_size(X_.k) + kBlockRows; }
    bool reads_observations() const override { return true; }

    void normal_equations(Py_ssize_t j, double* gram, double* xty, double* sums, double* scratch) const override {
        const char* model = X_.model(j);
        double* const copy = scratch;
        double* const total = copy + kBlockRows * K_;
        std::fill(total, total + gram_size(X_.k), 0.0);
        double y_sum = 0.0;
        for (Py_ssize_t i = 0; i < X_.n; i += kBlockRows) {
            const Py_ssize_t count = std::min(kBlockRows, X_.n - i);
            Py_ssize_t stride;
            const double* rows = block(model, i, count, copy, &stride);
            // In place, the rows that follow in memory are the next block or the next model's.
            const bool in_place = rows != copy;
            const Py_ssize_t block_bytes = count * stride * static_cast<Py_ssize_t>(sizeof(double));
            const double* ahead = in_place && X_.end - reinterpret_cast<const char*>(rows) >= 2 * block_bytes
                                      ? rows + count * stride
                                      : nullptr;
            accumulate_rows(rows, stride, count, X_.k, y_.data + i, total, &y_sum, ahead);
        }
        // Design column a is the ones column (a = 0 with the intercept) or variable a - bias.
        const Py_ssize_t p = X_.k + bias_;
        const double* ones_row = total + K_ * K_;
        const double* response_row = ones_row + K_;
        for (Py_ssize_t a = 0; a < p; ++a) {
            const Py_ssize_t va = a - bias_;
            for (Py_ssize_t b = a; b < p; ++b) {
                const Py_ssize_t vb = b - bias_;
                gram[a * p + b] = va < 0 ? (vb < 0 ? static_cast<double>(X_.n) : ones_row[vb]) : total[va * K_ + vb];
            }
            xty[a] = va < 0 ? y_sum : response_row[va];
            sums[a] = va < 0 ? static_cast<double>(X_.n) : ones_row[va];
        }
    }

    void residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr,
                       double* scratch) const override {
        const char* model = X_.model(j);
        double* const copy = scratch;
        double* const fitted = copy + kBlockRows * K_ + gram_size(X_.k);
        *sse = *ssr = 0.0;
        for (Py_ssize_t i = 0; i < X_.n; i += kBlockRows) {
            const Py_ssize_t count = std::min(kBlockRows, X_.n - i);
            Py_ssize_t stride;
            const double* rows = block(model, i, count, copy, &stride);
            fitted_values(rows, count, X_.k, stride, bias_ ? coef[0] : 0.0, coef + bias_, fitted);
            linear::residual_sums(fitted, y_.data + i, count, y_mean, sse, ssr);
        }
    }

    void design_columns(Py_ssize_t j, double* columns, Py_ssize_t stride, double* scratch) const override {
        const char* model = X_.model(j);
        double* const row = scratch;
        for (Py_ssize_t i = 0; i < X_.n; ++i) {
            X_.load_row(model, i, row);
            if (bias_) columns[i] = 1.0;
            for (Py_ssize_t c = 0; c < X_.k; ++c) columns[(bias_ + c) * stride + i] = row[c];
        }
    }

    PyObject* given_designs() const override { return Py_NewRef(X_.given.get()); }

private:
    // Rows first .. first + count of a model, `stride` values apart: in place, or copied into `copy`.
    const double* block(const char* model, Py_ssize_t first, Py_ssize_t count, double* copy,
                        Py_ssize_t* stride) const {
        const char* start = model + first * X_.row_stride;
        const char* last_read = start + (count - 1) * X_.row_stride + K_ * sizeof(double);
        if (X_.contiguous && last_read <= X_.end) {
            // What a vector reads past a row is the next row, inside the array: scratch to the kernels.
            *stride = X_.k;
            return reinterpret_cast<const double*>(start);
        }
        for (Py_ssize_t r = 0; r < count; ++r) X_.load_row(model, first + r, copy + r * K_);
        *stride = K_;
        return copy;
    }

    const Designs& X_;
    const Response& y_;
    const Py_ssize_t bias_, K_;
};

}  // namespace ordano::linear
