// Built with -ffp-contract=off: a fused multiply-add would round differently from SciPy.
#include "scale_space.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The two blur passes carry nearly all the pyramid's arithmetic: x86-64-v3 (AVX2) code is chosen at
// load where the processor has it, SSE2 otherwise.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ORDANO_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define ORDANO_VECTOR_CLONES
#endif

namespace ordano::sift {
namespace {

typedef double Doubles __attribute__((vector_size(32)));
constexpr Extent kLanes = 4;

// Element by element: the vectoriser turns these into single conversions, where
// __builtin_convertvector would be split into halves.
inline Doubles widen(const float* p) {
    return Doubles{static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2]),
                   static_cast<double>(p[3])};
}

inline Doubles load(const double* p) {
    Doubles v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(Doubles v, float* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<float>(v[i]);
}

// Position of sample i of a line of n samples under mode 'reflect' (d c b a | a b c d | d c b a),
// reflected again as often as a short line needs.
Extent reflect(Extent i, Extent n) {
    const Extent period = 2 * n;
    Extent m = i % period;
    if (m < 0) m += period;
    return m < n ? m : period - 1 - m;
}

// One row of the axis-0 pass: row[c] = centre[c]·w[0] + Σ_{j = radius..1} (above[j][c] + below[j][c])·w[j].
// Four vectors of columns at a time keep four independent sums in flight.
ORDANO_VECTOR_CLONES
void column_pass(const float* centre, const float* const* above, const float* const* below, Extent cols,
                 const double* w, Extent radius, float* row) {
    Extent c = 0;
    for (; c + 4 * kLanes <= cols; c += 4 * kLanes) {
        Doubles s0 = widen(centre + c) * w[0], s1 = widen(centre + c + 4) * w[0];
        Doubles s2 = widen(centre + c + 8) * w[0], s3 = widen(centre + c + 12) * w[0];
        for (Extent j = radius; j >= 1; --j) {
            const float *a = above[j] + c, *b = below[j] + c;
            s0 = s0 + (widen(a) + widen(b)) * w[j];
            s1 = s1 + (widen(a + 4) + widen(b + 4)) * w[j];
            s2 = s2 + (widen(a + 8) + widen(b + 8)) * w[j];
            s3 = s3 + (widen(a + 12) + widen(b + 12)) * w[j];
        }
        store(s0, row + c);
        store(s1, row + c + 4);
        store(s2, row + c + 8);
        store(s3, row + c + 12);
    }
    for (; c + kLanes <= cols; c += kLanes) {
        Doubles s = widen(centre + c) * w[0];
        for (Extent j = radius; j >= 1; --j) s = s + (widen(above[j] + c) + widen(below[j] + c)) * w[j];
        store(s, row + c);
    }
    for (; c < cols; ++c) {
        double s = static_cast<double>(centre[c]) * w[0];
        for (Extent j = radius; j >= 1; --j)
            s = s + (static_cast<double>(above[j][c]) + static_cast<double>(below[j][c])) * w[j];
        row[c] = static_cast<float>(s);
    }
}

// One row of the axis-1 pass over a reflected line: out[c] = line[c]·w[0] + Σ_{j = radius..1}
// (line[c − j] + line[c + j])·w[j]; line is readable from −radius to cols + radius − 1.
ORDANO_VECTOR_CLONES
void row_pass(const double* line, Extent cols, const double* w, Extent radius, float* out) {
    Extent c = 0;
    for (; c + 4 * kLanes <= cols; c += 4 * kLanes) {
        const double* x = line + c;
        Doubles s0 = load(x) * w[0], s1 = load(x + 4) * w[0], s2 = load(x + 8) * w[0], s3 = load(x + 12) * w[0];
        for (Extent j = radius; j >= 1; --j) {
            s0 = s0 + (load(x - j) + load(x + j)) * w[j];
            s1 = s1 + (load(x + 4 - j) + load(x + 4 + j)) * w[j];
            s2 = s2 + (load(x + 8 - j) + load(x + 8 + j)) * w[j];
            s3 = s3 + (load(x + 12 - j) + load(x + 12 + j)) * w[j];
        }
        store(s0, out + c);
        store(s1, out + c + 4);
        store(s2, out + c + 8);
        store(s3, out + c + 12);
    }
    for (; c + kLanes <= cols; c += kLanes) {
        Doubles s = load(line + c) * w[0];
        for (Extent j = radius; j >= 1; --j) s = s + (load(line + c - j) + load(line + c + j)) * w[j];
        store(s, out + c);
    }
    for (; c < cols; ++c) {
        double s = line[c] * w[0];
        for (Extent j = radius; j >= 1; --j) s = s + (line[c - j] + line[c + j]) * w[j];
        out[c] = static_cast<float>(s);
    }
}

ORDANO_VECTOR_CLONES
void subtract(const float* a, const float* b, Extent n, float* out) {
    for (Extent i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

// Where one output sample of an order-1 zoom reads: samples `first` and `second` with weights
// w_first = 1 − t and w_second = 1 − w_first, t the fractional part of the coordinate. A coordinate
// past the last sample (rounding can put the last one there) reads nothing: the output is 0.
struct LinearTap {
    bool inside;
    Extent first, second;
    double w_first, w_second;
};

// Coordinates of an axis of n samples zoomed to `out` samples: k · (n − 1) / (out − 1).
double zoom_step(Extent n, Extent out) {
    return out > 1 ? static_cast<double>(n - 1) / static_cast<double>(out - 1) : 1.0;
}

std::vector<LinearTap> linear_taps(Extent n, Extent out) {
    const double step = zoom_step(n, out);
    std::vector<LinearTap> taps(static_cast<size_t>(out));
    for (Extent k = 0; k < out; ++k) {
        const double x = static_cast<double>(k) * step;
        LinearTap& tap = taps[static_cast<size_t>(k)];
        tap.inside = x >= 0 && x <= static_cast<double>(n - 1);
        if (!tap.inside) continue;
        const double start = std::floor(x);
        tap.first = static_cast<Extent>(start);
        // The right-hand neighbour of the last sample is its mirror image.
        tap.second = n == 1 ? 0 : tap.first + 1 < n ? tap.first + 1 : 2 * n - 3 - tap.first;
        tap.w_first = 1.0 - (x - start);
        tap.w_second = 1.0 - tap.w_first;
    }
    return taps;
}

// Sample read by each output of an order-0 zoom: the nearest, halves rounding up; −1 past the end.
std::vector<Extent> nearest_taps(Extent n, Extent out) {
    const double step = zoom_step(n, out);
    std::vector<Extent> taps(static_cast<size_t>(out));
    for (Extent k = 0; k < out; ++k) {
        const double x = static_cast<double>(k) * step;
        taps[static_cast<size_t>(k)] = x >= 0 && x <= static_cast<double>(n - 1) ? static_cast<Extent>(std::floor(x + 0.5)) : -1;
    }
    return taps;
}

}  // namespace

float* BlurScratch::rows(Extent count) {
    rows_.resize(static_cast<size_t>(count));
    return rows_.data();
}

double* BlurScratch::line(Extent length) {
    line_.resize(static_cast<size_t>(length));
    return line_.data();
}

void gaussian_blur(const float* src, float* out, float* difference, Extent rows, Extent cols, const KernelHalf& half,
                   BlurScratch& scratch) {
    const Extent radius = static_cast<Extent>(half.size()) - 1;
    const double* w = half.data();
    // The first pass runs over a block of rows at a time, column strip by column strip, so that the
    // block's input rows stay in the first-level cache.
    constexpr Extent kBlockRows = 16, kStripCols = 256;
    std::vector<Extent> reflected(static_cast<size_t>(rows + 2 * radius));
    for (Extent i = -radius; i < rows + radius; ++i) reflected[static_cast<size_t>(i + radius)] = reflect(i, rows);
    const Extent* source_row = reflected.data() + radius;
    std::vector<const float*> above(static_cast<size_t>(radius + 1)), below(static_cast<size_t>(radius + 1));
    float* block = scratch.rows(kBlockRows * cols);
    double* line = scratch.line(cols + 2 * radius) + radius;
    for (Extent first = 0; first < rows; first += kBlockRows) {
        const Extent count = std::min(kBlockRows, rows - first);
        for (Extent strip = 0; strip < cols; strip += kStripCols) {
            const Extent width = std::min(kStripCols, cols - strip);
            for (Extent r = first; r < first + count; ++r) {
                for (Extent j = 1; j <= radius; ++j) {
                    above[static_cast<size_t>(j)] = src + source_row[r - j] * cols + strip;
                    below[static_cast<size_t>(j)] = src + source_row[r + j] * cols + strip;
                }
                column_pass(src + r * cols + strip, above.data(), below.data(), width, w, radius,
                            block + (r - first) * cols + strip);
            }
        }
        for (Extent r = first; r < first + count; ++r) {
            const float* row = block + (r - first) * cols;
            for (Extent c = -radius; c < 0; ++c) line[c] = row[reflect(c, cols)];
            for (Extent c = 0; c < cols; ++c) line[c] = row[c];
            for (Extent c = cols; c < cols + radius; ++c) line[c] = row[reflect(c, cols)];
            float* blurred = out + r * cols;
            row_pass(line, cols, w, radius, blurred);
            if (difference) subtract(blurred, src + r * cols, cols, difference + r * cols);
        }
    }
}

Extent halved_extent(Extent n) {
    const Extent half = n / 2;
    return n % 2 == 0 || half % 2 == 0 ? half : half + 1;
}

void upsample_linear(const float* src, Extent rows, Extent cols, float* out) {
    const Extent out_rows = 2 * rows, out_cols = 2 * cols;
    const std::vector<LinearTap> down = linear_taps(rows, out_rows), across = linear_taps(cols, out_cols);
    for (Extent i = 0; i < out_rows; ++i) {
        const LinearTap& r = down[static_cast<size_t>(i)];
        float* target = out + i * out_cols;
        if (!r.inside) {
            std::fill(target, target + out_cols, 0.0f);
            continue;
        }
        const float *upper = src + r.first * cols, *lower = src + r.second * cols;
        for (Extent j = 0; j < out_cols; ++j) {
            const LinearTap& c = across[static_cast<size_t>(j)];
            if (!c.inside) {
                target[j] = 0.0f;
                continue;
            }
            // The corners in row-major order, each sample times its row weight, then its column weight.
            double sum = 0.0;
            sum += (static_cast<double>(upper[c.first]) * r.w_first) * c.w_first;
            sum += (static_cast<double>(upper[c.second]) * r.w_first) * c.w_second;
            sum += (static_cast<double>(lower[c.first]) * r.w_second) * c.w_first;
            sum += (static_cast<double>(lower[c.second]) * r.w_second) * c.w_second;
            target[j] = static_cast<float>(sum);
        }
    }
}

void downsample_nearest(const float* src, Extent rows, Extent cols, float* out) {
    const Extent out_rows = halved_extent(rows), out_cols = halved_extent(cols);
    const std::vector<Extent> down = nearest_taps(rows, out_rows), across = nearest_taps(cols, out_cols);
    for (Extent i = 0; i < out_rows; ++i) {
        const Extent r = down[static_cast<size_t>(i)];
        float* target = out + i * out_cols;
        for (Extent j = 0; j < out_cols; ++j) {
            const Extent c = across[static_cast<size_t>(j)];
            // 0.0 + sample, as SciPy sums its single tap: a negative zero comes out positive.
            target[j] = r < 0 || c < 0 ? 0.0f : static_cast<float>(0.0 + static_cast<double>(src[r * cols + c]));
        }
    }
}

}  // namespace ordano::sift
