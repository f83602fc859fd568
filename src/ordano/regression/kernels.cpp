// The loops over observations shared by every design source, in whole vectors of four doubles.
#include "kernels.h"

#include "vec4.h"

namespace ordano::linear {

namespace {

void accumulate_totals_only(Py_ssize_t count, const double* y, double* y_sum) {
    double sum = 0.0;
    for (Py_ssize_t i = 0; i < count; ++i) sum += y[i];
    *y_sum += sum;
}

// Products of multipliers a..a+3 (and, with Totals, of the ones and the response) with the
// columns b..b+4·Chunks-1, summed over the block's rows in order and added to gram. Every entry is
// summed the same way wherever it falls, so equal columns give equal entries.
template <int Chunks, bool Totals>
[[gnu::always_inline]] inline void accumulate_tile(const double* rows, Py_ssize_t row_stride, Py_ssize_t count,
                                                   Py_ssize_t a, Py_ssize_t b, Py_ssize_t K, const double* y,
                                                   double* gram, const double* ahead) {
    Vec4 t[4][Chunks] = {}, ones[Chunks] = {}, response[Chunks] = {};
    for (Py_ssize_t i = 0; i < count; ++i) {
        const double* r = rows + i * row_stride;
        if (ahead) {
            __builtin_prefetch(ahead + i * row_stride);
            __builtin_prefetch(ahead + i * row_stride + row_stride - 1);
        }
        Vec4 v[Chunks];
        for (int c = 0; c < Chunks; ++c) v[c] = load(r + b + 4 * c);
        for (int m = 0; m < 4; ++m)
            for (int c = 0; c < Chunks; ++c) t[m][c] += r[a + m] * v[c];
        if constexpr (Totals) {
            for (int c = 0; c < Chunks; ++c) {
                ones[c] += v[c];
                response[c] += y[i] * v[c];
            }
        }
    }
    for (int m = 0; m < 4; ++m)
        for (int c = 0; c < Chunks; ++c) add_to(gram + (a + m) * K + b + 4 * c, t[m][c]);
    if constexpr (Totals) {
        for (int c = 0; c < Chunks; ++c) {
            add_to(gram + K * K + b + 4 * c, ones[c]);
            add_to(gram + (K + 1) * K + b + 4 * c, response[c]);
        }
    }
}

template <bool Totals>
[[gnu::always_inline]] inline void accumulate_group(const double* rows, Py_ssize_t row_stride, Py_ssize_t count,
                                                    Py_ssize_t a, Py_ssize_t K, const double* y, double* gram,
                                                    const double* ahead) {
    Py_ssize_t b = a;
    for (; b + 8 <= K; b += 8, ahead = nullptr)
        accumulate_tile<2, Totals>(rows, row_stride, count, a, b, K, y, gram, ahead);
    if (b < K) accumulate_tile<1, Totals>(rows, row_stride, count, a, b, K, y, gram, ahead);
}

ORDANO_CLONED void accumulate_rows_of(const double* rows, Py_ssize_t row_stride, Py_ssize_t count, Py_ssize_t k,
                                      const double* y, double* gram, double* y_sum, const double* ahead) {
    // Four multipliers by eight columns at a time, so that each value read serves several products;
    // the ones and the response ride along with the first four, whose tiles span every column.
    const Py_ssize_t K = padded(k);
    if (k == 0) return accumulate_totals_only(count, y, y_sum);
    accumulate_group<true>(rows, row_stride, count, 0, K, y, gram, ahead);
    for (Py_ssize_t a = 4; a < k; a += 4) accumulate_group<false>(rows, row_stride, count, a, K, y, gram, nullptr);
    accumulate_totals_only(count, y, y_sum);
}

const auto accumulate_rows_chosen = rt::Clones<accumulate_rows_of, rt::Isa::avx2>::pick();

}  // namespace

void accumulate_rows(const double* rows, Py_ssize_t row_stride, Py_ssize_t count, Py_ssize_t k, const double* y,
                     double* gram, double* y_sum, const double* ahead) {
    accumulate_rows_chosen(rows, row_stride, count, k, y, gram, y_sum, ahead);
}

void fitted_values(const double* rows, Py_ssize_t count, Py_ssize_t k, Py_ssize_t stride, double start,
                   const double* coef, double* out) {
    Py_ssize_t i = 0;
    for (; i + 4 <= count; i += 4) {  // four independent sums keep the adder busy
        const double* r = rows + i * stride;
        double s0 = start, s1 = start, s2 = start, s3 = start;
        for (Py_ssize_t a = 0; a < k; ++a) {
            s0 += r[a] * coef[a];
            s1 += r[stride + a] * coef[a];
            s2 += r[2 * stride + a] * coef[a];
            s3 += r[3 * stride + a] * coef[a];
        }
        out[i] = s0;
        out[i + 1] = s1;
        out[i + 2] = s2;
        out[i + 3] = s3;
    }
    for (; i < count; ++i) {
        const double* r = rows + i * stride;
        double s = start;
        for (Py_ssize_t a = 0; a < k; ++a) s += r[a] * coef[a];
        out[i] = s;
    }
}

void add_column(const double* column, Py_ssize_t count, double coef, double* fitted) {
    for (Py_ssize_t i = 0; i < count; ++i) fitted[i] += column[i] * coef;
}

void residual_sums(const double* fitted, const double* y, Py_ssize_t count, double y_mean, double* sse, double* ssr) {
    double e2 = *sse, d2 = *ssr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const double e = fitted[i] - y[i], d = fitted[i] - y_mean;
        e2 += e * e;
        d2 += d * d;
    }
    *sse = e2;
    *ssr = d2;
}

}  // namespace ordano::linear
