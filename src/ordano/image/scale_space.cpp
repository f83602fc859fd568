// The pixel work of the pyramids: the Gaussian blur and the two resamplings, as scipy.ndimage computes them.
// Built with -ffp-contract=off: a fused multiply-add would round differently from SciPy.
#include "scale_space.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "float_conditions.h"
#include "native_work.h"
#include "ordano/runtime/dispatch.h"

namespace ordano::sift {
namespace {

// Position of sample i of a line of n samples under mode 'reflect' (d c b a | a b c d | d c b a),
// reflected again as often as a short line needs.
Extent reflect(Extent i, Extent n) {
    const Extent period = 2 * n;
    Extent m = i % period;
    if (m < 0) m += period;
    return m < n ? m : period - 1 - m;
}

// Both blur passes: out[c] = x[c]·w[0] + Σ_{j = radius..1} (x[c − j·step] + x[c + j·step])·w[j] for c
// in [0, count), rounded to float32, and unless null difference[c] = out[c] − minus[c] in float32;
// step is 1 along a line and the row length across rows. Vectors
// of `Lanes` doubles, four at a time to keep four independent sums in flight. Written once, compiled
// for each vector width below (inlined into the function of that width's target).
template <Extent Lanes>
struct Vector {
    typedef double Doubles __attribute__((vector_size(Lanes * sizeof(double))));
    typedef float Floats __attribute__((vector_size(Lanes * sizeof(float))));
    typedef int Ints __attribute__((vector_size(Lanes * sizeof(int))));
};

template <class Doubles>
__attribute__((always_inline)) inline Doubles load(const double* p) {
    Doubles v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Stores v rounded to float32 at out[c..] and, unless `difference` is null, that float32 minus
// minus[c..] at difference[c..]. (minus is null when difference is.) Returns as all-ones the lanes of
// v that are NaN, or, with a difference, those whose difference is not finite (NaN among them).
template <Extent Lanes, class Doubles>
__attribute__((always_inline)) inline typename Vector<Lanes>::Ints store(Doubles v, Extent c, float* out,
                                                                        const float* minus, float* difference) {
    using Floats = typename Vector<Lanes>::Floats;
    const Floats f = __builtin_convertvector(v, Floats);
    std::memcpy(out + c, &f, sizeof f);
    if (!difference) return f != f;
    Floats m;
    std::memcpy(&m, minus + c, sizeof m);
    const Floats d = f - m;
    std::memcpy(difference + c, &d, sizeof d);
    const Floats spread = d - d;  // NaN where d is not finite
    return spread != spread;
}

// x + y as SciPy's compiled loop adds them: x's NaN when both are NaN. Without the test the compiler
// may swap the operands of a commutative add, and the hardware returns the first operand's NaN.
inline double add_in_order(double x, double y) { return x != x ? x : x + y; }

// One output of symmetric_pass_of with SciPy's operand order in every addition: centre times weight,
// then for each pair from the outermost inward accumulated + (left + right) · weight.
double ordered_output(const double* x, Extent step, const double* w, Extent radius) {
    double s = x[0] * w[0];
    for (Extent j = radius; j >= 1; --j) s = add_in_order(s, add_in_order(x[-j * step], x[j * step]) * w[j]);
    return s;
}

// Recomputes the NaN outputs of symmetric_pass_of in SciPy's operand order, which decides which of
// two NaNs (or the default NaN of inf − inf) an output carries. Every other output is the same in
// any order.
void order_nan_outputs(const double* x, Extent step, Extent count, const double* w, Extent radius, float* out,
                       const float* minus, float* difference) {
    for (Extent c = 0; c < count; ++c) {
        if (out[c] == out[c]) continue;
        out[c] = static_cast<float>(ordered_output(x + c, step, w, radius));
        if (difference) difference[c] = out[c] - minus[c];
    }
}

// With a difference, `found` gathers its findings: looked for only in a line where store flagged a
// lane, so a finite image pays one subtraction and comparison per vector for them.
template <Extent Lanes>
__attribute__((always_inline)) inline void symmetric_pass_of(const double* x, Extent step, Extent count,
                                                             const double* w, Extent radius, float* out,
                                                             const float* minus, float* difference,
                                                             DifferenceFindings* found) {
    using Doubles = typename Vector<Lanes>::Doubles;
    typename Vector<Lanes>::Ints flagged{};
    Extent c = 0;
    for (; c + 4 * Lanes <= count; c += 4 * Lanes) {
        const double* p = x + c;
        Doubles s0 = load<Doubles>(p) * w[0], s1 = load<Doubles>(p + Lanes) * w[0];
        Doubles s2 = load<Doubles>(p + 2 * Lanes) * w[0], s3 = load<Doubles>(p + 3 * Lanes) * w[0];
        for (Extent j = radius; j >= 1; --j) {
            const double *a = p - j * step, *b = p + j * step;
            s0 = s0 + (load<Doubles>(a) + load<Doubles>(b)) * w[j];
            s1 = s1 + (load<Doubles>(a + Lanes) + load<Doubles>(b + Lanes)) * w[j];
            s2 = s2 + (load<Doubles>(a + 2 * Lanes) + load<Doubles>(b + 2 * Lanes)) * w[j];
            s3 = s3 + (load<Doubles>(a + 3 * Lanes) + load<Doubles>(b + 3 * Lanes)) * w[j];
        }
        flagged |= store<Lanes>(s0, c, out, minus, difference);
        flagged |= store<Lanes>(s1, c + Lanes, out, minus, difference);
        flagged |= store<Lanes>(s2, c + 2 * Lanes, out, minus, difference);
        flagged |= store<Lanes>(s3, c + 3 * Lanes, out, minus, difference);
    }
    for (; c + Lanes <= count; c += Lanes) {
        Doubles s = load<Doubles>(x + c) * w[0];
        for (Extent j = radius; j >= 1; --j) s = s + (load<Doubles>(x + c - j * step) + load<Doubles>(x + c + j * step)) * w[j];
        flagged |= store<Lanes>(s, c, out, minus, difference);
    }
    bool any_flagged = false;
    for (Extent lane = 0; lane < Lanes; ++lane) any_flagged |= flagged[lane] != 0;
    for (; c < count; ++c) {
        double s = x[c] * w[0];
        for (Extent j = radius; j >= 1; --j) s = s + (x[c - j * step] + x[c + j * step]) * w[j];
        out[c] = static_cast<float>(s);
        if (difference) difference[c] = out[c] - minus[c];
        any_flagged |= difference ? !std::isfinite(difference[c]) : s != s;
    }
    if (!any_flagged) return;
    order_nan_outputs(x, step, count, w, radius, out, minus, difference);
    if (difference) found->add(differences_not_finite(out, minus, count));
}

// The first pass runs over a block of rows at a time, strip by strip: the strip of the rows the
// block reads is widened to double once and stays in the first-level cache while it is summed.
constexpr Extent kBlockRows = 32, kStripCols = 32;

// Fewer pixels than this per thread cost more to hand over than they take to compute.
constexpr Extent kLeastPixelsPerThread = 16384;

// Calls body(begin, end) on ranges of the n rows of an output `cols` wide, shared among the threads
// with at least `least_pixels` to a range. Each output pixel's arithmetic is the same in any range.
template <class Body>
void share_rows(Extent n, Extent cols, Extent least_pixels, const Body& body) {
    const size_t least = static_cast<size_t>(std::max<Extent>(1, least_pixels / std::max<Extent>(cols, 1)));
    rt::parallel_for(static_cast<size_t>(n), share_of(static_cast<size_t>(n), least), [&](size_t begin, size_t end) {
        body(static_cast<Extent>(begin), static_cast<Extent>(end));
    });
}

// One block of rows of a blur: rows first .. first + count − 1 of `out` (and `difference`).
struct BlurBlock {
    const float* src;
    float *out, *difference;
    Extent cols, first, count;
    const Extent* reflected;  // the source row of each row −radius .. rows + radius − 1, at [i + radius]
    const double* w;
    Extent radius;
    double* strip;  // (kBlockRows + 2·radius) × kStripCols, and a line of cols + 2·radius
    float* block;   // kBlockRows × cols: the first pass, rounded to float32
    DifferenceFindings* found;  // of the block's differences
};

// Both passes over one block. Written once, compiled for each vector width below with the widening
// and both passes inlined.
template <Extent Lanes>
__attribute__((always_inline)) inline void blur_block_of(const BlurBlock& b) {
    const Extent cols = b.cols, radius = b.radius;
    for (Extent left = 0; left < cols; left += kStripCols) {
        const Extent width = std::min(kStripCols, cols - left);
        for (Extent k = 0; k < b.count + 2 * radius; ++k) {
            const float* from = b.src + b.reflected[b.first + k] * cols + left;
            // The rows are too many streams for the hardware to follow: ask for the next strip now.
            if (left + kStripCols < cols)
                for (Extent ahead = kStripCols; ahead < 2 * kStripCols; ahead += 16) __builtin_prefetch(from + ahead);
            double* to = b.strip + k * kStripCols;
            for (Extent c = 0; c < width; ++c) to[c] = static_cast<double>(from[c]);
        }
        for (Extent r = 0; r < b.count; ++r)
            symmetric_pass_of<Lanes>(b.strip + (r + radius) * kStripCols, kStripCols, width, b.w, radius,
                                     b.block + r * cols + left, nullptr, nullptr, nullptr);
    }
    // The second pass, row by row, over the row widened and reflected at both ends.
    double* line = b.strip + radius;
    for (Extent r = b.first; r < b.first + b.count; ++r) {
        const float* row = b.block + (r - b.first) * cols;
        for (Extent c = -radius; c < 0; ++c) line[c] = row[reflect(c, cols)];
        for (Extent c = 0; c < cols; ++c) line[c] = static_cast<double>(row[c]);
        for (Extent c = cols; c < cols + radius; ++c) line[c] = row[reflect(c, cols)];
        symmetric_pass_of<Lanes>(line, 1, cols, b.w, radius, b.out + r * cols, b.src + r * cols,
                                 b.difference ? b.difference + r * cols : nullptr, b.found);
    }
}

using BlurBlockKernel = void (*)(const BlurBlock&);

void blur_block_portable(const BlurBlock& b) { blur_block_of<2>(b); }

#if ORDANO_X86
ORDANO_AVX2 void blur_block_avx2(const BlurBlock& b) { blur_block_of<4>(b); }

ORDANO_AVX512 void blur_block_avx512(const BlurBlock& b) { blur_block_of<8>(b); }
#endif

// The widest the processor runs, chosen once when the module loads.
BlurBlockKernel widest_blur_block() {
#if ORDANO_X86
    if (rt::isa() == rt::Isa::avx512) return blur_block_avx512;
    if (rt::isa() == rt::Isa::avx2) return blur_block_avx2;
#endif
    return blur_block_portable;
}

const BlurBlockKernel blur_block = widest_blur_block();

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

// The sum of the four weighted corners in row-major order, from 0.0 as SciPy sums them, the sum so
// far the first operand of every addition.
inline float corners(double upper_first, double upper_second, double lower_first, double lower_second,
                     double w_first, double w_second) {
    double sum = 0.0;
    sum = add_in_order(sum, upper_first * w_first);
    sum = add_in_order(sum, upper_second * w_second);
    sum = add_in_order(sum, lower_first * w_first);
    sum = add_in_order(sum, lower_second * w_second);
    return static_cast<float>(sum);
}

// A doubling puts output columns 2m and 2m + 1 between source columns m − 1, m and m, m + 1 for
// every m but the outermost few: those pairs, m in [begin, end), read their corners contiguously.
struct PairedColumns {
    Extent begin = 0, end = 0;
    std::vector<double> even_first, even_second, odd_first, odd_second;  // column weights, by m − begin

    explicit PairedColumns(const std::vector<LinearTap>& across) {
        const Extent n = static_cast<Extent>(across.size()) / 2;
        auto paired = [&](Extent m) {
            const LinearTap &e = across[static_cast<size_t>(2 * m)], &o = across[static_cast<size_t>(2 * m + 1)];
            return e.inside && o.inside && e.first == m - 1 && e.second == m && o.first == m && o.second == m + 1;
        };
        begin = 1;
        while (begin < n && !paired(begin)) ++begin;
        end = begin;
        while (end < n && paired(end)) ++end;
        for (Extent m = begin; m < end; ++m) {
            even_first.push_back(across[static_cast<size_t>(2 * m)].w_first);
            even_second.push_back(across[static_cast<size_t>(2 * m)].w_second);
            odd_first.push_back(across[static_cast<size_t>(2 * m + 1)].w_first);
            odd_second.push_back(across[static_cast<size_t>(2 * m + 1)].w_second);
        }
    }
};

ORDANO_CLONED void weigh_row_of(const float* row, double weight, Extent n, double* out) {
    for (Extent j = 0; j < n; ++j) out[j] = static_cast<double>(row[j]) * weight;
}

const auto weigh_row = rt::Clones<weigh_row_of>::pick();

ORDANO_CLONED void interpolate_pairs_of(
    const double* upper, const double* lower, const PairedColumns& pairs, float* target) {
    const Extent begin = pairs.begin, count = pairs.end - pairs.begin;
    const double *ef = pairs.even_first.data(), *es = pairs.even_second.data();
    const double *of = pairs.odd_first.data(), *os = pairs.odd_second.data();
    const double *u = upper + begin, *l = lower + begin;
    float* t = target + 2 * begin;
    for (Extent k = 0; k < count; ++k) {
        t[2 * k] = corners(u[k - 1], u[k], l[k - 1], l[k], ef[k], es[k]);
        t[2 * k + 1] = corners(u[k], u[k + 1], l[k], l[k + 1], of[k], os[k]);
    }
}

const auto interpolate_pairs = rt::Clones<interpolate_pairs_of>::pick();

}  // namespace

float* BlurScratch::rows(Extent count) {
    rows_.resize(static_cast<size_t>(count));
    return rows_.data();
}

double* BlurScratch::doubles(Extent count) {
    doubles_.resize(static_cast<size_t>(count));
    return doubles_.data();
}

DifferenceFindings differences_not_finite(const float* out, const float* minus, Extent n) {
    DifferenceFindings found;
    for (Extent i = 0; i < n; ++i) {
        found.not_finite |= !std::isfinite(out[i]) || !std::isfinite(minus[i]);
        found.errors |= subtraction_errors(out[i], minus[i]);
    }
    return found;
}

DifferenceFindings gaussian_blur(const float* src, float* out, float* difference, Extent rows, Extent cols,
                                 const KernelHalf& half) {
    const Extent radius = static_cast<Extent>(half.size()) - 1;
    std::vector<Extent> reflected(static_cast<size_t>(rows + 2 * radius));
    for (Extent i = -radius; i < rows + radius; ++i) reflected[static_cast<size_t>(i + radius)] = reflect(i, rows);
    // Blocks of rows go to the threads; each range of blocks has scratch of its own.
    const Extent blocks = (rows + kBlockRows - 1) / kBlockRows;
    std::vector<DifferenceFindings> found(static_cast<size_t>(blocks));
    share_rows(blocks, kBlockRows * cols, kLeastPixelsPerThread, [&](Extent begin, Extent end) {
        BlurScratch scratch;
        BlurBlock b{src, out, difference, cols, 0, 0, reflected.data(), half.data(), radius, nullptr, nullptr,
                    &found[static_cast<size_t>(begin)]};
        b.block = scratch.rows(kBlockRows * cols);
        b.strip = scratch.doubles(std::max((kBlockRows + 2 * radius) * kStripCols, cols + 2 * radius));
        for (b.first = begin * kBlockRows; b.first < std::min(rows, end * kBlockRows); b.first += kBlockRows) {
            b.count = std::min(kBlockRows, rows - b.first);
            blur_block(b);
        }
    });
    DifferenceFindings all;
    for (const DifferenceFindings& range : found) all.add(range);
    return all;
}

Extent halved_extent(Extent n) {
    const Extent half = n / 2;
    return n % 2 == 0 || half % 2 == 0 ? half : half + 1;
}

void upsample_linear(const float* src, Extent rows, Extent cols, float* out) {
    const Extent out_rows = 2 * rows, out_cols = 2 * cols;
    const std::vector<LinearTap> down = linear_taps(rows, out_rows), across = linear_taps(cols, out_cols);
    const PairedColumns pairs(across);
    share_rows(out_rows, out_cols, kLeastPixelsPerThread, [&](Extent begin, Extent end) {
        std::vector<double> upper(static_cast<size_t>(cols)), lower(static_cast<size_t>(cols));
        for (Extent i = begin; i < end; ++i) {
            const LinearTap& r = down[static_cast<size_t>(i)];
            float* target = out + i * out_cols;
            if (!r.inside) {
                std::fill(target, target + out_cols, 0.0f);
                continue;
            }
            // Each sample times its row weight, then each of those times its column weight.
            weigh_row(src + r.first * cols, r.w_first, cols, upper.data());
            weigh_row(src + r.second * cols, r.w_second, cols, lower.data());
            interpolate_pairs(upper.data(), lower.data(), pairs, target);
            for (Extent j = 0; j < out_cols; ++j) {
                if (j == 2 * pairs.begin) j = 2 * pairs.end;
                if (j >= out_cols) break;
                const LinearTap& c = across[static_cast<size_t>(j)];
                target[j] = c.inside ? corners(upper[c.first], upper[c.second], lower[c.first], lower[c.second],
                                               c.w_first, c.w_second)
                                     : 0.0f;
            }
        }
    });
}

void downsample_nearest(const float* src, Extent rows, Extent cols, float* out) {
    const Extent out_rows = halved_extent(rows), out_cols = halved_extent(cols);
    const std::vector<Extent> down = nearest_taps(rows, out_rows), across = nearest_taps(cols, out_cols);
    // A copy per pixel: ranges four times the blur's.
    share_rows(out_rows, out_cols, 4 * kLeastPixelsPerThread, [&](Extent begin, Extent end) {
        for (Extent i = begin; i < end; ++i) {
            const Extent r = down[static_cast<size_t>(i)];
            float* target = out + i * out_cols;
            for (Extent j = 0; j < out_cols; ++j) {
                const Extent c = across[static_cast<size_t>(j)];
                // 0.0 + sample, as SciPy sums its single tap: a negative zero comes out positive.
                target[j] = r < 0 || c < 0 ? 0.0f : static_cast<float>(0.0 + static_cast<double>(src[r * cols + c]));
            }
        }
    });
}

}  // namespace ordano::sift
