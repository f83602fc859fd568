// Householder QR of the stacked design, its solution refined on the augmented system in double-double sums.
#include "orthogonal.h"

#include <algorithm>
#include <cmath>

#include "kernels.h"
#include "vec4.h"

namespace ordano::linear {
namespace {

// Refinement steps after the first solution: each one gains the digits that the factor's own
// rounding costs, as long as the corrections keep shrinking.
constexpr int kMaxRefinements = 3;

// Σ x[i]·y[i] in four interleaved sums, which keep the adder busy in whole vectors.
[[gnu::always_inline]] inline double dot(const double* x, const double* y, Py_ssize_t n) {
    Vec4 v = {};
    Py_ssize_t i = 0;
    for (; i + 4 <= n; i += 4) v += load(x + i) * load(y + i);
    double s = (v[0] + v[1]) + (v[2] + v[3]);
    for (; i < n; ++i) s += x[i] * y[i];
    return s;
}

// Euclidean norm; scaled by the largest magnitude where the plain sum of squares over- or underflows.
[[gnu::always_inline]] inline double norm(const double* x, Py_ssize_t n) {
    const double squares = dot(x, x, n);
    if (squares > 0x1p-960 && squares < 0x1p960) return std::sqrt(squares);
    double largest = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(x[i]));
    if (largest == 0.0 || !std::isfinite(largest)) return largest;
    double scaled = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) scaled += (x[i] / largest) * (x[i] / largest);
    return largest * std::sqrt(scaled);
}

// column -= tau·(vᵀcolumn)·v with v = (1, tail...), from the reflector's own row down.
[[gnu::always_inline]] inline void reflect(const double* tail, Py_ssize_t length, double tau, double* column) {
    if (tau == 0.0) return;
    const double s = tau * (column[0] + dot(tail, column + 1, length));
    column[0] -= s;
    for (Py_ssize_t i = 0; i < length; ++i) column[1 + i] -= s * tail[i];
}

// reflect() on four columns `stride` apart in one pass over the reflector, which the large designs
// of this route read from memory rather than cache.
[[gnu::always_inline]] inline void reflect4(const double* tail, Py_ssize_t length, double tau, double* column,
                                            Py_ssize_t stride) {
    double* c0 = column;
    double* c1 = c0 + stride;
    double* c2 = c1 + stride;
    double* c3 = c2 + stride;
    Vec4 v0 = {}, v1 = {}, v2 = {}, v3 = {};
    Py_ssize_t i = 0;
    for (; i + 4 <= length; i += 4) {
        const Vec4 t = load(tail + i);
        v0 += t * load(c0 + 1 + i);
        v1 += t * load(c1 + 1 + i);
        v2 += t * load(c2 + 1 + i);
        v3 += t * load(c3 + 1 + i);
    }
    double s0 = (v0[0] + v0[1]) + (v0[2] + v0[3]), s1 = (v1[0] + v1[1]) + (v1[2] + v1[3]),
           s2 = (v2[0] + v2[1]) + (v2[2] + v2[3]), s3 = (v3[0] + v3[1]) + (v3[2] + v3[3]);
    for (; i < length; ++i) {
        s0 += tail[i] * c0[1 + i];
        s1 += tail[i] * c1[1 + i];
        s2 += tail[i] * c2[1 + i];
        s3 += tail[i] * c3[1 + i];
    }
    s0 = tau * (c0[0] + s0);
    s1 = tau * (c1[0] + s1);
    s2 = tau * (c2[0] + s2);
    s3 = tau * (c3[0] + s3);
    c0[0] -= s0;
    c1[0] -= s1;
    c2[0] -= s2;
    c3[0] -= s3;
    for (i = 0; i < length; ++i) {
        c0[1 + i] -= s0 * tail[i];
        c1[1 + i] -= s1 * tail[i];
        c2[1 + i] -= s2 * tail[i];
        c3[1 + i] -= s3 * tail[i];
    }
}

// Householder QR in place, as LAPACK's dgeqr2: R in the upper triangle, the reflectors' tails below
// it and their factors in tau. False when R has an exact zero on its diagonal.
[[gnu::always_inline]] inline bool factorize(double* a, Py_ssize_t rows, Py_ssize_t p, double* tau) {
    for (Py_ssize_t j = 0; j < p; ++j) {
        double* column = a + j * rows;
        double* tail = column + j + 1;
        const Py_ssize_t length = rows - j - 1;
        const double alpha = column[j], below = norm(tail, length);
        tau[j] = 0.0;
        if (below == 0.0) {  // already triangular here: no reflection
            if (alpha == 0.0) return false;
            continue;
        }
        const double beta = -std::copysign(std::hypot(alpha, below), alpha), unit = 1.0 / (alpha - beta);
        tau[j] = (beta - alpha) / beta;
        for (Py_ssize_t i = 0; i < length; ++i) tail[i] *= unit;
        column[j] = beta;
        Py_ssize_t c = j + 1;
        for (; c + 4 <= p; c += 4) reflect4(tail, length, tau[j], a + c * rows + j, rows);
        for (; c < p; ++c) reflect(tail, length, tau[j], a + c * rows + j);
    }
    return true;
}

// v = Qᵀv, or v = Qv with `inverse`: the reflectors in order, or in reverse.
[[gnu::always_inline]] inline void apply_q(const double* a, const double* tau, Py_ssize_t rows, Py_ssize_t p, double* v,
                                           bool inverse) {
    for (Py_ssize_t t = 0; t < p; ++t) {
        const Py_ssize_t j = inverse ? p - 1 - t : t;
        reflect(a + j * rows + j + 1, rows - j - 1, tau[j], v + j);
    }
}

// Solves R·x = v by back substitution; R[i][m] is a[m·rows + i].
[[gnu::always_inline]] inline void solve_r(const double* a, Py_ssize_t rows, Py_ssize_t p, const double* v, double* x) {
    for (Py_ssize_t i = p; i-- > 0;) {
        double s = v[i];
        for (Py_ssize_t m = i + 1; m < p; ++m) s -= a[m * rows + i] * x[m];
        x[i] = s / a[i * rows + i];
    }
}

// Solves Rᵀ·x = v by forward substitution.
[[gnu::always_inline]] inline void solve_r_transposed(const double* a, Py_ssize_t rows, Py_ssize_t p, const double* v,
                                                      double* x) {
    for (Py_ssize_t i = 0; i < p; ++i) {
        const double* column = a + i * rows;
        double s = v[i];
        for (Py_ssize_t m = 0; m < i; ++m) s -= column[m] * x[m];
        x[i] = s / column[i];
    }
}

// Double-double arithmetic (a rounded value and its error): error-free products and sums keep the
// digits that the cancellation of a good fit would otherwise take from its residuals.
[[gnu::always_inline]] inline void add_product(double a, double b, double* high, double* low) {
    const double product = a * b, product_error = std::fma(a, b, -product);
    const double sum = *high + product, back = sum - *high;
    *low += ((*high - (sum - back)) + (product - back)) + product_error;
    *high = sum;
}

// The residuals of the augmented system [I A; Aᵀ 0]·[r; x] = [b; 0], whose solution is the least
// squares one: f = b - r - A·x and g = -Aᵀr, each rounded once from double-double sums. `low` holds
// rows values.
[[gnu::always_inline]] inline void augmented_residual(const double* design, const double* rhs, Py_ssize_t rows,
                                                      Py_ssize_t p, const double* x, const double* r, double* f,
                                                      double* g, double* low) {
    for (Py_ssize_t i = 0; i < rows; ++i) {
        f[i] = rhs[i];
        low[i] = 0.0;
        add_product(r[i], -1.0, f + i, low + i);
    }
    for (Py_ssize_t c = 0; c < p; ++c) {
        const double* column = design + c * rows;
        for (Py_ssize_t i = 0; i < rows; ++i) add_product(column[i], -x[c], f + i, low + i);
        // Four interleaved sums, independent chains of dependent operations.
        double high[4] = {}, error[4] = {};
        Py_ssize_t i = 0;
        for (; i + 4 <= rows; i += 4)
            for (int lane = 0; lane < 4; ++lane) add_product(column[i + lane], -r[i + lane], high + lane, error + lane);
        for (; i < rows; ++i) add_product(column[i], -r[i], high, error);
        for (int lane = 1; lane < 4; ++lane) {
            add_product(high[lane], 1.0, high, error);
            error[0] += error[lane];
        }
        g[c] = high[0] + error[0];
    }
    for (Py_ssize_t i = 0; i < rows; ++i) f[i] += low[i];
}

ORDANO_CLONED bool orthogonal_solve_of(const double* design, const double* rhs, Py_ssize_t rows, Py_ssize_t p,
                                       double* coef, double* r, double* inverse_diagonal, double* condition,
                                       double* work) {
    double* a = work;
    double* f = a + rows * p;
    double* low = f + rows;
    double* tau = low + rows;
    double* g = tau + p;
    double* h = g + p;
    double* dx = h + p;
    double* scale = dx + p;
    std::copy(design, design + rows * p, a);
    if (!factorize(a, rows, p, tau)) return false;
    std::copy(rhs, rhs + rows, f);
    apply_q(a, tau, rows, p, f, false);
    solve_r(a, rows, p, f, coef);
    // Refinement of the residuals r and the coefficients x together (Björck): with the augmented
    // residuals summed exactly, it recovers the digits lost to the factor's rounding, also where
    // the residuals are large (the plain refinement of x alone stalls there). Corrections are
    // sized by their share in the fitted values: column c's norm is that of R's column c.
    for (Py_ssize_t c = 0; c < p; ++c) scale[c] = norm(a + c * rows, c + 1);
    std::fill(r, r + rows, 0.0);
    augmented_residual(design, rhs, rows, p, coef, r, f, g, low);
    std::copy(f, f + rows, r);
    double previous = INFINITY;
    for (int step = 0; step < kMaxRefinements; ++step) {
        augmented_residual(design, rhs, rows, p, coef, r, f, g, low);
        // With A = Q·[R; 0]: h = R⁻ᵀg, d = Qᵀf, dx = R⁻¹(d[0, p) - h), dr = Q·[h; d[p, rows)].
        solve_r_transposed(a, rows, p, g, h);
        apply_q(a, tau, rows, p, f, false);
        for (Py_ssize_t i = 0; i < p; ++i) std::swap(f[i], h[i]), h[i] -= f[i];
        solve_r(a, rows, p, h, dx);
        double correction = 0.0;
        bool converged = true;
        for (Py_ssize_t i = 0; i < p; ++i) {
            correction = std::max(correction, std::fabs(dx[i]) * scale[i]);
            converged = converged && std::fabs(dx[i]) <= 0x1p-53 * std::fabs(coef[i]);
        }
        if (!(correction < previous / 2)) break;  // no longer converging: keep what it had
        apply_q(a, tau, rows, p, f, true);
        for (Py_ssize_t i = 0; i < rows; ++i) r[i] += f[i];
        for (Py_ssize_t i = 0; i < p; ++i) coef[i] += dx[i];
        if (converged) break;
        previous = correction;
    }
    // diag((RᵀR)⁻¹) = squared row norms of R⁻¹, whose column c solves R·z = e_c.
    double* z = dx;
    std::fill(inverse_diagonal, inverse_diagonal + p, 0.0);
    for (Py_ssize_t c = 0; c < p; ++c) {
        for (Py_ssize_t i = c + 1; i-- > 0;) {
            double s = i == c ? 1.0 : 0.0;
            for (Py_ssize_t m = i + 1; m <= c; ++m) s -= a[m * rows + i] * z[m];
            z[i] = s / a[i * rows + i];
            inverse_diagonal[i] += z[i] * z[i];
        }
    }
    *condition = 0.0;
    for (Py_ssize_t c = 0; c < p; ++c) *condition = std::max(*condition, scale[c] * std::sqrt(inverse_diagonal[c]));
    return true;
}

const auto orthogonal_solve_chosen = rt::Clones<orthogonal_solve_of, rt::Isa::avx2>::pick();

}  // namespace

bool orthogonal_solve(const double* design, const double* rhs, Py_ssize_t rows, Py_ssize_t p, double* coef,
                      double* r, double* inverse_diagonal, double* condition, double* work) {
    return orthogonal_solve_chosen(design, rhs, rows, p, coef, r, inverse_diagonal, condition, work);
}

}  // namespace ordano::linear
