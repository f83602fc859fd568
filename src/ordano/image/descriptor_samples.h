// The samples of one descriptor window: each pixel's cell coordinates, weighted gradient magnitude,
// orientation bin and eight trilinear shares, added to the merged histogram of its base bins. The
// float32 arithmetic follows the whole-array NumPy formulation operation for operation, so the
// keep/drop filter and the base bins come out exactly as NumPy's. Pure C++.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "descriptor_histogram.h"

namespace ordano::sift {

// The constants of one window, rounded to float32 where NumPy's float32 arithmetic takes them.
struct SampleFrame {
    float centre, upper, gauss_factor, bins;  // 0.5 * window_size, window_size, -0.5 / (window_size / 2)², n_bin
    float sine, cosine, width, angle;         // the turn back, one cell's width in pixels
    std::int64_t n_bin, side, stride;         // side = window_size + 1; stride = image columns
};

// The samples of one window row: `count` pixels from `first` on (`stride` floats per image row),
// at column offsets dc_begin, dc_begin + 1, ...; along_rows and along_cols are the row offset's
// part of the rotated (row, column) offset.
struct SampleRow {
    const float* first;
    std::int64_t dc_begin, count;
    float along_rows, along_cols;
};

namespace samples {

// NumPy's float32 rad2deg multiplies by 180 / pi formed in float32.
constexpr float kRadiansToDegrees = 180.0f / static_cast<float>(3.14159265358979323846);

// Python's and NumPy's `%` by 360 for a direction from atan2, which lies within half a turn of 0:
// negative directions move up a turn, so a tiny negative one yields 360 itself; -0 becomes +0.
inline float remainder_of_turn(float degrees) { return degrees < 0.0f ? degrees + 360.0f : degrees + 0.0f; }

// floor(x) of a finite float; most values here are small, where truncation is exact and cheap.
inline float floor_of(float x) {
    if (std::fabs(x) < 8388608.0f) {
        const float truncated = static_cast<float>(static_cast<std::int32_t>(x));
        return truncated > x ? truncated - 1.0f : truncated;
    }
    return std::floor(x);
}

// An orientation base reduced modulo n_bin; one turn either way needs no division.
inline std::int64_t wrap_bin(float base, std::int64_t n_bin) {
    const double bins = static_cast<double>(n_bin), b = static_cast<double>(base);
    if (b >= 0.0 && b < bins) return static_cast<std::int64_t>(b);
    if (b < 0.0 && b >= -bins) return static_cast<std::int64_t>(b + bins);
    if (b >= bins && b < 2.0 * bins) return static_cast<std::int64_t>(b - bins);
    double wrapped = std::fmod(b, bins);
    if (wrapped < 0.0) wrapped += bins;
    return std::min(static_cast<std::int64_t>(wrapped), n_bin - 1);
}

// The invalid operations a kept sample with a non-finite magnitude meets: a NaN orientation cast
// to its bin, or an infinite magnitude times a share of exactly 0 (inf * 0).
inline unsigned invalid_steps_of(float value, float bin_o, const float (&shares)[8]) {
    unsigned invalid = std::isnan(bin_o) ? kBinCast : 0u;
    if (std::isinf(value))
        for (const float share : shares)
            if (share == 0.0f) invalid |= kShareProduct;
    return invalid;
}

}  // namespace samples

// Adds the sample at column offset `dc` of `row` (pixel `pixel`) to `merged` when it passes the
// filter; returns whether it did. `merged` holds eight floats per base-bin triple, in the order of
// the shares below, for rows and columns -1 .. window_size - 1 stored from 0. The InvalidStep bits
// the sample meets after the filter go into `invalid`.
inline bool add_sample(const SampleFrame& f, const SampleRow& row, std::int64_t dc, const float* pixel, float* merged,
                       unsigned& invalid) {
    using namespace samples;
    const float fc = static_cast<float>(dc);
    const float cell_r = (row.along_rows + fc * f.sine) / f.width;
    const float cell_c = (row.along_cols + fc * f.cosine) / f.width;
    const float bin_r = (cell_r + f.centre) - 0.5f, bin_c = (cell_c + f.centre) - 0.5f;
    if (!(bin_r > -1.0f && bin_r < f.upper && bin_c > -1.0f && bin_c < f.upper)) return false;

    const float d_col = pixel[1] - pixel[-1];
    const float d_row = pixel[-f.stride] - pixel[f.stride];
    const float magnitude = std::sqrt(d_col * d_col + d_row * d_row);
    const float exponent = f.gauss_factor * (cell_r * cell_r + cell_c * cell_c);
    const float value = magnitude * std::exp(exponent);
    // atan2f may differ from NumPy's arctan2 in the last place, and so move a sample's base
    // orientation bin by one; its shares move with it (a fraction near 1 below the boundary, 0 at
    // it), so the descriptor changes by rounding only and no bin needs NumPy's own arctan2.
    const float direction = remainder_of_turn(std::atan2(d_row, d_col) * kRadiansToDegrees);
    const float bin_o = ((direction - f.angle) * f.bins) / 360.0f;

    const float floor_r = floor_of(bin_r), floor_c = floor_of(bin_c);
    const float b0 = bin_r - floor_r, b1 = bin_c - floor_c;
    // A non-finite orientation (from a non-finite gradient, whose value spoils the histogram
    // anyway) is filed under bin 0.
    std::int64_t base_o = 0;
    float b2 = bin_o;
    if (std::isfinite(bin_o)) {
        const float floor_o = floor_of(bin_o);
        b2 = bin_o - floor_o;
        base_o = wrap_bin(floor_o, f.n_bin);
    }
    const float c0 = 1.0f - b0, c1 = 1.0f - b1, c2 = 1.0f - b2;
    const float shares[8] = {
        (b0 * b1) * b2, c0 * (b1 * b2), (b0 * c1) * b2, (b0 * b1) * c2,
        (c0 * c1) * b2, (c0 * b1) * c2, b0 * (c1 * c2), (c0 * c1) * c2,
    };
    if (!(value < INFINITY)) invalid |= invalid_steps_of(value, bin_o, shares);
    // The filter keeps the row and column bases in -1 .. window_size - 1.
    const std::int64_t base_r = static_cast<std::int64_t>(floor_r), base_c = static_cast<std::int64_t>(floor_c);
    float* slot = merged + (((base_r + 1) * f.side + (base_c + 1)) * f.n_bin + base_o) * 8;
    for (int j = 0; j < 8; ++j) slot[j] += value * shares[j];
    return true;
}

// Adds every sample of `row` as add_sample does, eight at a time; returns the number kept. Only for
// processors with AVX2, and only when columns, offsets and merged-histogram positions fit in int32.
// Gradient direction and Gaussian weight come from polynomials within a few float32 ulps of libm's.
std::size_t add_row_avx2(const SampleFrame& f, const SampleRow& row, float* merged, unsigned& invalid);

}  // namespace ordano::sift
