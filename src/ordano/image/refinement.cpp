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
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v[i][j] = i == j;
    for (int sweep = 0; sweep < 64; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        if (!(off > 1e-36 * diag)) return;
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                if (a[p][q] == 0.0) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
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
    Matrix a, v;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a[i][j] = m[i][j];
    jacobi(a, v);
    const double largest = std::max({std::fabs(a[0][0]), std::fabs(a[1][1]), std::fabs(a[2][2])});
    const double cutoff = 1e-15 * largest;
    double p[3][3] = {};
    for (int e = 0; e < 3; ++e) {
        const double lambda = a[e][e];
        if (!(std::fabs(lambda) > cutoff)) {
            if (std::isnan(lambda)) p[0][0] = NAN;
            continue;
        }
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

bool neighbourhood_inside(const OctaveStack& dog, const int p[3]) {
    return p[0] >= 1 && p[0] <= dog.depth - 2 && p[1] >= 1 && p[1] <= dog.rows - 2 && p[2] >= 1 &&
           p[2] <= dog.cols - 2;
}

}  // namespace

Fit fit_at(const OctaveStack& dog, const int position[3]) {
    const int s = position[0], r = position[1], c = position[2];
    auto D = [&](int ds, int dr, int dc) { return dog.at(s + ds, r + dr, c + dc) / 255.0f; };
    Fit f;
    f.centre = D(0, 0, 0);
    const float down[3] = {D(-1, 0, 0), D(0, -1, 0), D(0, 0, -1)};
    const float up[3] = {D(1, 0, 0), D(0, 1, 0), D(0, 0, 1)};
    // Mixed differences of the pairs (scale, row), (scale, col), (row, col).
    const float a[3] = {D(-1, -1, 0), D(-1, 0, -1), D(0, -1, -1)};
    const float b[3] = {D(1, 1, 0), D(1, 0, 1), D(0, 1, 1)};
    const float cc[3] = {D(-1, 1, 0), D(-1, 0, 1), D(0, -1, 1)};
    const float e[3] = {D(1, -1, 0), D(1, 0, -1), D(0, 1, -1)};
    float mixed[3], second[3];
    for (int k = 0; k < 3; ++k) {
        mixed[k] = 0.25f * (a[k] + b[k] - cc[k] - e[k]);
        second[k] = up[k] + down[k] - 2.0f * f.centre;
        f.gradient[k] = 0.5f * (up[k] - down[k]);
    }
    const float h[3][3] = {{second[0], mixed[0], mixed[1]},
                           {mixed[0], second[1], mixed[2]},
                           {mixed[1], mixed[2], second[2]}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) f.hessian[i][j] = h[i][j];
    float squared[3][3], inverse[3][3], step[3][3];
    matmul(h, h, squared);
    symmetric_pinv(squared, inverse);
    for (auto& row : inverse)
        for (float& x : row) x = -x;
    matmul(inverse, h, step);
    for (int i = 0; i < 3; ++i)
        f.offset[i] = step[i][0] * f.gradient[0] + step[i][1] * f.gradient[1] + step[i][2] * f.gradient[2];
    return f;
}

namespace {

// Candidate i's accepted extremum and the round that accepted it.
struct Accepted {
    long long round;
    Extremum extremum;
};

// Fits candidate p round by round until it settles, leaves or repeats itself; true when it settled
// and passed the contrast and edge tests. `visited` is scratch.
bool refine_one(const OctaveStack& dog, int p[3], const RefineSettings& settings,
                std::vector<std::array<int, 3>>& visited, Accepted* accepted) {
    const long long row_end = dog.rows - settings.border, col_end = dog.cols - settings.border;
    visited.clear();
    for (long long round = 0; round < settings.rounds; ++round) {
        if (!neighbourhood_inside(dog, p)) return false;
        // A position fitted before leads round the same cycle again, never to convergence.
        const std::array<int, 3> here{p[0], p[1], p[2]};
        if (std::find(visited.begin(), visited.end(), here) != visited.end()) return false;
        visited.push_back(here);
        const Fit f = fit_at(dog, p);
        if (std::fabs(f.offset[0]) < 0.5f && std::fabs(f.offset[1]) < 0.5f && std::fabs(f.offset[2]) < 0.5f) {
            const float contrast = std::fabs(
                f.centre + 0.5f * (f.gradient[0] * f.offset[0] + f.gradient[1] * f.offset[1] +
                                   f.gradient[2] * f.offset[2]));
            const float det = f.hessian[1][1] * f.hessian[2][2] - f.hessian[1][2] * f.hessian[1][2];
            const float trace = f.hessian[1][1] + f.hessian[2][2];
            if (!(contrast >= settings.threshold && det > 0 &&
                  settings.edge_rate * (trace * trace) < settings.edge_limit * det))
                return false;
            *accepted = {round,
                         {{static_cast<int16_t>(p[0]), static_cast<int16_t>(p[1]), static_cast<int16_t>(p[2])},
                          {f.offset[0], f.offset[1], f.offset[2]},
                          contrast}};
            return true;
        }
        for (int k = 0; k < 3; ++k) {
            const float step = std::nearbyint(f.offset[k]);  // ties to even
            if (!(std::fabs(step) <= 32767.0f)) return false;
            p[k] += static_cast<int>(step);
        }
        if (p[0] < 1 || p[0] > settings.n_group || p[1] < settings.border || p[2] < settings.border ||
            p[1] >= row_end || p[2] >= col_end)
            return false;
    }
    return false;
}

}  // namespace

std::vector<Extremum> refine(const OctaveStack& dog, const int16_t* candidates, npy_intp n,
                             const RefineSettings& settings) {
    // Ranges of candidates go to the threads; joined in candidate order, then ordered by round.
    constexpr size_t kLeastCandidates = 64;
    const size_t count = static_cast<size_t>(n), grain = share_of(count, kLeastCandidates);
    std::vector<std::vector<Accepted>> ranges(count == 0 ? 0 : (count + grain - 1) / grain);
    rt::parallel_for(count, grain, [&](size_t begin, size_t end) {
        std::vector<std::array<int, 3>> visited;
        std::vector<Accepted>& out = ranges[begin / grain];
        for (size_t i = begin; i < end; ++i) {
            int p[3] = {candidates[3 * i], candidates[3 * i + 1], candidates[3 * i + 2]};
            Accepted a;
            if (refine_one(dog, p, settings, visited, &a)) out.push_back(a);
        }
    });
    std::vector<Accepted> accepted;
    for (const auto& range : ranges) accepted.insert(accepted.end(), range.begin(), range.end());
    std::stable_sort(accepted.begin(), accepted.end(),
                     [](const Accepted& x, const Accepted& y) { return x.round < y.round; });
    std::vector<Extremum> result;
    result.reserve(accepted.size());
    for (const auto& a : accepted) result.push_back(a.extremum);
    return result;
}

}  // namespace ordano::sift
