// Keypoint refinement: the quadratic fit around each candidate, its moves, and the contrast and edge tests.
#include "refinement.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "native_work.h"

namespace ordano::sift {
namespace {

using Matrix = double[3][3];

// Eigen-decomposition of a symmetric 3 × 3 matrix by cyclic Jacobi rotations: a becomes diagonal
// (the eigenvalues), v holds the eigenvectors as columns. Non-finite input ends in NaN, not a loop.
void jacobi(Matrix a, Matrix v) {
    // v starts as the identity; each rotation is multiplied into it, so at the end its columns are
    // the eigenvectors of the original a.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v[i][j] = i == j;
    // The cap of 64 sweeps bounds the loop whatever the input.
    for (int sweep = 0; sweep < 64; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        // Written negated so that a NaN sum also returns. An all-zero matrix returns at once,
        // since 0 > 0 is false, leaving v the identity.
        if (!(off > 1e-36 * diag)) return;
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                if (a[p][q] == 0.0) continue;
                // θ, t, c and s give the rotation that zeroes a[p][q]; t is the smaller root of t²
                // + 2θt − 1 = 0. With a[p][p] = a[q][q] = a[p][q] = 1: θ = 0, t = 1, c = s = 1/√2,
                // and the pair becomes eigenvalues 0 and 2.
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                // These two loops, in this order, form Jᵀ·a·J; each loop saves the two old entries
                // before overwriting them.
                for (int k = 0; k < 3; ++k) {  // a = a · J
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {  // a = Jᵀ · a
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k) {  // v = v · J
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
}

// Moore–Penrose pseudo-inverse of a symmetric matrix with NumPy's default cutoff: singular values
// not above 1e-15 times the largest count as zero.
void symmetric_pinv(const float m[3][3], float out[3][3]) {
    // The decomposition runs in double; only the result is rounded back to float32.
    Matrix a, v;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a[i][j] = m[i][j];
    jacobi(a, v);
    // For a symmetric matrix the singular values are the eigenvalues' magnitudes, so the largest
    // |λ| sets the cutoff.
    const double largest = std::max({std::fabs(a[0][0]), std::fabs(a[1][1]), std::fabs(a[2][2])});
    const double cutoff = 1e-15 * largest;
    double p[3][3] = {};
    for (int e = 0; e < 3; ++e) {
        const double lambda = a[e][e];
        // Negated so that NaN eigenvalues are also skipped; a NaN is still carried into out[0][0]
        // so the result is not silently finite. For an all-zero input the cutoff is 0, so every
        // eigenvalue is dropped and out is zero.
        if (!(std::fabs(lambda) > cutoff)) {
            if (std::isnan(lambda)) p[0][0] = NAN;
            continue;
        }
        // pinv = Σ v_e·v_eᵀ / λ_e over the kept eigenvalues.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) p[i][j] += v[i][e] * v[j][e] / lambda;
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = static_cast<float>(p[i][j]);
}

void matmul(const float a[3][3], const float b[3][3], float out[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

// Positions from 1 to extent − 2 keep every ±1 probe offset inside the stack.
bool neighbourhood_inside(const OctaveStack& dog, const int p[3]) {
    return p[0] >= 1 && p[0] <= dog.depth - 2 && p[1] >= 1 && p[1] <= dog.rows - 2 && p[2] >= 1 &&
           p[2] <= dog.cols - 2;
}

}  // namespace

Fit fit_at(const OctaveStack& dog, const int position[3]) {
    constexpr int kHere[3] = {0, 0, 0};
    Fit f{};
    f.centre = probe(dog, position, kHere);
    float mixed[3], second[3];
    for (int k = 0; k < 3; ++k) {
        auto D = [&](Probe table) { return probe(dog, position, kProbeOffsets[table][k]); };
        const float down = D(kDown), up = D(kUp);
        // mixed[k] is the cross derivative of pair k: (scale, row), (scale, col), (row, col),
        // placed into h below to match.
        mixed[k] = 0.25f * (D(kMinusMinus) + D(kPlusPlus) - D(kMinusPlus) - D(kPlusMinus));
        // Central differences: up 0.3, down 0.1, centre 0.25 give second −0.1 and gradient 0.1.
        second[k] = up + down - 2.0f * f.centre;
        f.gradient[k] = 0.5f * (up - down);
    }
    const float h[3][3] = {{second[0], mixed[0], mixed[1]},
                           {mixed[0], second[1], mixed[2]},
                           {mixed[1], mixed[2], second[2]}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) f.hessian[i][j] = h[i][j];
    float squared[3][3], inverse[3][3], step[3][3];
    // H is symmetric, so pinv(H·H)·H equals H⁻¹ when H is invertible; the offset is then the
    // Newton step −H⁻¹·g.
    matmul(h, h, squared);
    f.solvable = true;
    for (const auto& row : squared)
        for (const float x : row) f.solvable &= std::isfinite(x);
    if (!f.solvable) return f;
    symmetric_pinv(squared, inverse);
    // Negated here so that step = −pinv(H·H)·H, and the offset is step·g.
    for (auto& row : inverse)
        for (float& x : row) x = -x;
    matmul(inverse, h, step);
    for (int i = 0; i < 3; ++i)
        f.offset[i] = step[i][0] * f.gradient[0] + step[i][1] * f.gradient[1] + step[i][2] * f.gradient[2];
    return f;
}

namespace {

enum class Fate { dropped, accepted, unsolvable };

// What became of one candidate, in which round: its accepted extremum, or the position at which its
// fit was unsolvable.
struct Settled {
    Fate fate;
    long long round;
    Extremum extremum;
    std::array<int, 3> position;
};

// Fits candidate p round by round until it settles, leaves or repeats itself. `visited` is scratch.
Settled refine_one(const OctaveStack& dog, int p[3], const RefineSettings& settings,
                   std::vector<std::array<int, 3>>& visited) {
    // Exclusive ends: a moved row must be below rows − border.
    const long long row_end = dog.rows - settings.border, col_end = dog.cols - settings.border;
    const Settled dropped{Fate::dropped, 0, {}, {}};
    visited.clear();
    for (long long round = 0; round < settings.rounds; ++round) {
        if (!neighbourhood_inside(dog, p)) return dropped;
        // A position fitted before leads round the same cycle again, never to convergence (nor to an
        // unsolvable fit, which that position would have had the first time).
        const std::array<int, 3> here{p[0], p[1], p[2]};
        if (std::find(visited.begin(), visited.end(), here) != visited.end()) return dropped;
        visited.push_back(here);
        const Fit f = fit_at(dog, p);
        // Reports the round and position; refine turns the earliest such round into a failure of
        // the whole call.
        if (!f.solvable) return {Fate::unsolvable, round, {}, here};
        // Converged when the fitted extremum lies within half a sample on every axis.
        if (std::fabs(f.offset[0]) < 0.5f && std::fabs(f.offset[1]) < 0.5f && std::fabs(f.offset[2]) < 0.5f) {
            // Fitted value at the extremum, D + ½·g·x. For example, centre 0.04 with g·x = −0.01
            // gives 0.035.
            const float contrast = std::fabs(
                f.centre + 0.5f * (f.gradient[0] * f.offset[0] + f.gradient[1] * f.offset[1] +
                                   f.gradient[2] * f.offset[2]));
            const float det = f.hessian[1][1] * f.hessian[2][2] - f.hessian[1][2] * f.hessian[1][2];
            const float trace = f.hessian[1][1] + f.hessian[2][2];
            // The edge test uses only the (row, col) block. det ≤ 0 (a saddle) drops the
            // candidate, and the negation also drops NaN values.
            if (!(contrast >= settings.threshold && det > 0 &&
                  settings.edge_rate * (trace * trace) < settings.edge_limit * det))
                return dropped;
            return {Fate::accepted, round,
                    {{static_cast<int16_t>(p[0]), static_cast<int16_t>(p[1]), static_cast<int16_t>(p[2])},
                     {f.offset[0], f.offset[1], f.offset[2]},
                     contrast},
                    here};
        }
        for (int k = 0; k < 3; ++k) {
            // An offset of exactly 0.5 rounds to step 0. When every step is 0 the position
            // repeats, and the visited check drops it next round.
            const float step = std::nearbyint(f.offset[k]);  // ties to even
            // Negated so that NaN and infinite steps are dropped, as are steps outside the int16
            // range.
            if (!(std::fabs(step) <= 32767.0f)) return dropped;
            p[k] += static_cast<int>(step);
        }
        // A moved scale must lie in 1..n_group, and row and col within border..end − 1.
        if (p[0] < 1 || p[0] > settings.n_group || p[1] < settings.border || p[2] < settings.border ||
            p[1] >= row_end || p[2] >= col_end)
            return dropped;
    }
    // Running out of rounds without converging drops the candidate.
    return dropped;
}

}  // namespace

Refinement refine(const OctaveStack& dog, const int16_t* candidates, npy_intp n, const RefineSettings& settings) {
    // Ranges of candidates go to the threads; joined in candidate order, then ordered by round.
    constexpr size_t kLeastCandidates = 64;
    const size_t count = static_cast<size_t>(n), grain = share_of(count, kLeastCandidates);
    // One result vector per range, found by begin / grain, so threads never share a vector; 1000
    // candidates with grain 64 give 16 vectors.
    std::vector<std::vector<Settled>> ranges(count == 0 ? 0 : (count + grain - 1) / grain);
    rt::parallel_for(count, grain, [&](size_t begin, size_t end) {
        // Scratch for each range, reused across its candidates.
        std::vector<std::array<int, 3>> visited;
        std::vector<Settled>& out = ranges[begin / grain];
        for (size_t i = begin; i < end; ++i) {
            int p[3] = {candidates[3 * i], candidates[3 * i + 1], candidates[3 * i + 2]};
            const Settled settled = refine_one(dog, p, settings, visited);
            if (settled.fate != Fate::dropped) out.push_back(settled);
        }
    });
    std::vector<Settled> settled;
    // Joining the vectors in range order restores candidate order.
    for (const auto& range : ranges) settled.insert(settled.end(), range.begin(), range.end());
    Refinement result;
    // Finds the smallest round in which any fit was unsolvable.
    for (const Settled& s : settled)
        if (s.fate == Fate::unsolvable && (result.failed_round < 0 || s.round < result.failed_round))
            result.failed_round = s.round;
    // On failure no extrema are returned, only that round's unsolvable positions.
    if (result.failed_round >= 0) {
        for (const Settled& s : settled)
            if (s.fate == Fate::unsolvable && s.round == result.failed_round) result.unsolvable.push_back(s.position);
        return result;
    }
    // Stable, so each round keeps candidate order: rounds 2, 0, 2 become 0, 2, 2, with the two
    // round-2 entries in their original order.
    std::stable_sort(settled.begin(), settled.end(), [](const Settled& x, const Settled& y) { return x.round < y.round; });
    result.extrema.reserve(settled.size());
    for (const Settled& s : settled) result.extrema.push_back(s.extremum);
    return result;
}

}  // namespace ordano::sift
