// Gauss-Jordan inversion with partial pivoting and the 1-norm condition of the scaled system.
#include "inversion.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kernels.h"

namespace ordano::linear {
namespace {

ORDANO_CLONED bool invert_of(double* a, double* inv, Py_ssize_t p) {
    const Py_ssize_t P = padded(p);
    // inv starts as the identity with zero padding; each row operation below maps zero padding to
    // zero (0/d, 0 − f·0), so both matrices keep the padded layout.
    std::fill(inv, inv + p * P, 0.0);
    for (Py_ssize_t i = 0; i < p; ++i) inv[i * P + i] = 1.0;
    for (Py_ssize_t c = 0; c < p; ++c) {
        Py_ssize_t pivot = c;
        double best = std::fabs(a[c * P + c]);
        // The pivot is the largest magnitude at or below row c; the strict > keeps the earliest
        // row on ties.
        for (Py_ssize_t r = c + 1; r < p; ++r) {
            const double v = std::fabs(a[r * P + c]);
            if (v > best) {
                best = v;
                pivot = r;
            }
        }
        // Only an exactly zero pivot fails; a tiny nonzero one goes ahead.
        if (a[pivot * P + c] == 0.0) return false;
        if (pivot != c) {
            // Whole padded rows of both matrices are swapped, so inv records the same row
            // permutation as a.
            std::swap_ranges(a + pivot * P, a + pivot * P + P, a + c * P);
            std::swap_ranges(inv + pivot * P, inv + pivot * P + P, inv + c * P);
        }
        double* const row_c = a + c * P;
        double* const inv_c = inv + c * P;
        const double d = row_c[c];
        for (Py_ssize_t b = 0; b < P; ++b) {
            row_c[b] /= d;
            inv_c[b] /= d;
        }
        for (Py_ssize_t r = 0; r < p; ++r) {
            double* const row_r = a + r * P;
            const double f = row_r[c];
            // The pivot row is left alone, and a zero multiplier would change nothing, so both
            // skip a full padded pass.
            if (r == c || f == 0.0) continue;
            double* const inv_r = inv + r * P;
            for (Py_ssize_t b = 0; b < P; ++b) {
                row_r[b] -= f * row_c[b];
                inv_r[b] -= f * inv_c[b];
            }
        }
    }
    return true;
}

const auto invert_chosen = rt::Clones<invert_of, rt::Isa::avx2>::pick();

}  // namespace

bool invert(double* a, double* inv, Py_ssize_t p) { return invert_chosen(a, inv, p); }

double scaled_condition(const double* gram, double eps, const double* inverse, Py_ssize_t p, double* root,
                        double* inverse_root) {
    const Py_ssize_t P = padded(p);
    for (Py_ssize_t a = 0; a < p; ++a) {
        const double d = gram[a * p + a] + eps;
        // The negated test also catches NaN, so a diagonal that is zero, negative or NaN gives 0.
        if (!(d > 0.0)) return 0.0;
        root[a] = std::sqrt(d);
        inverse_root[a] = 1.0 / root[a];
    }
    double system_norm = 0.0, inverse_norm = 0.0;
    // For the symmetric scaled system, column b's 1-norm is 1 plus Σ|g_ab|/(√d_a·√d_b) over a ≠ b:
    // diagonals 4 and 9 with off-diagonal 3 and eps 0 give 1 + 3/6 = 1.5.
    for (Py_ssize_t b = 0; b < p; ++b) {
        double off_diagonal = 0.0, inverse_column = 0.0;  // the scaled system's diagonal is 1
        for (Py_ssize_t a = 0; a < b; ++a) off_diagonal += std::fabs(gram[a * p + b]) * inverse_root[a];
        for (Py_ssize_t a = b + 1; a < p; ++a) off_diagonal += std::fabs(gram[b * p + a]) * inverse_root[a];
        // Column b of D^½·S⁻¹·D^½ scales |inv_ab| by root[a] here, and by root[b] once summed.
        for (Py_ssize_t a = 0; a < p; ++a) inverse_column += std::fabs(inverse[a * P + b]) * root[a];
        system_norm = std::max(system_norm, 1.0 + off_diagonal * inverse_root[b]);
        inverse_norm = std::max(inverse_norm, inverse_column * root[b]);
    }
    if (!std::isfinite(system_norm)) return 0.0;
    const double condition = system_norm * inverse_norm;
    // Both NaN and +inf fail <= DBL_MAX, so either comes back as INFINITY.
    return condition <= DBL_MAX ? condition : INFINITY;  // NaN: the inverse overflowed
}

}  // namespace ordano::linear
