#include "descriptor_histogram.h"

#include <algorithm>
#include <cmath>

namespace ordano::sift {
namespace {

// NumPy's float32 rad2deg multiplies by 180 / pi formed in float32.
constexpr float kRadiansToDegrees = 180.0f / static_cast<float>(3.14159265358979323846);

// Python's and NumPy's `%` by 360 for a direction from atan2, which lies within half a turn of 0:
// negative directions move up a turn, so a tiny negative one yields 360 itself; -0 becomes +0.
float remainder_of_turn(float degrees) {
    return degrees < 0.0f ? degrees + 360.0f : degrees + 0.0f;
}

// floor(x) of a finite float; most values here are small, where truncation is exact and cheap.
float floor_of(float x) {
    if (std::fabs(x) < 8388608.0f) {
        const float truncated = static_cast<float>(static_cast<std::int32_t>(x));
        return truncated > x ? truncated - 1.0f : truncated;
    }
    return std::floor(x);
}

// An orientation base reduced modulo n_bin; one turn either way needs no division.
std::int64_t wrap_bin(float base, std::int64_t n_bin) {
    const double bins = static_cast<double>(n_bin), b = static_cast<double>(base);
    if (b >= 0.0 && b < bins) return static_cast<std::int64_t>(b);
    if (b < 0.0 && b >= -bins) return static_cast<std::int64_t>(b + bins);
    if (b >= bins && b < 2.0 * bins) return static_cast<std::int64_t>(b - bins);
    double wrapped = std::fmod(b, bins);
    if (wrapped < 0.0) wrapped += bins;
    return std::min(static_cast<std::int64_t>(wrapped), n_bin - 1);
}

// Where each of the eight trilinear weights goes, as offsets (row, column, orientation) from the
// base bin; the order is also the order in which the shares reach the histogram, which fixes the
// float32 rounding of every cell.
constexpr int kShareOffsets[8][3] = {
    {1, 1, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0},
};

}  // namespace

std::size_t HistogramLayout::descriptor_length() const {
    return static_cast<std::size_t>(window_size * window_size * n_bin);
}

std::size_t HistogramLayout::histogram_length() const {
    return static_cast<std::size_t>((window_size + 1) * (window_size + 1) * n_bin);
}

void HistogramScratch::prepare(const HistogramLayout& layout) {
    histogram.resize(layout.histogram_length());
    merged.resize(layout.histogram_length() * 8);
}

std::size_t accumulate_histogram(const GreyImage& image, const KeypointWindow& keypoint,
                                 const HistogramLayout& layout, HistogramScratch& scratch, float* out) {
    const std::int64_t window_size = layout.window_size, n_bin = layout.n_bin, side = window_size + 1;
    std::fill(scratch.merged.begin(), scratch.merged.end(), 0.0f);

    // Only pixels with both neighbours in each direction are sampled: rows 1 .. H - 2, columns 1 .. W - 2.
    const std::int64_t row_begin = std::max(-keypoint.radius, 1 - keypoint.row);
    const std::int64_t row_end = std::min(keypoint.radius + 1, image.rows - keypoint.row - 1);
    const std::int64_t col_begin = std::max(-keypoint.radius, 1 - keypoint.col);
    const std::int64_t col_end = std::min(keypoint.radius + 1, image.cols - keypoint.col - 1);

    // The settings enter the float32 arithmetic rounded to float32, as Python numbers do in NumPy.
    const float centre = static_cast<float>(0.5 * static_cast<double>(window_size));
    const float upper = static_cast<float>(window_size);
    const float gauss_factor = static_cast<float>(-0.5 / std::pow(0.5 * static_cast<double>(window_size), 2.0));
    const float bins = static_cast<float>(n_bin);
    const float sine = keypoint.sine, cosine = keypoint.cosine, width = keypoint.cell_width;

    std::size_t kept = 0;
    for (std::int64_t dr = row_begin; dr < row_end; ++dr) {
        const float fr = static_cast<float>(dr);
        const float along_rows = fr * cosine, along_cols = fr * -sine;
        const float* line = image.data + (keypoint.row + dr) * image.cols;
        for (std::int64_t dc = col_begin; dc < col_end; ++dc) {
            const float fc = static_cast<float>(dc);
            const float cell_r = (along_rows + fc * sine) / width;
            const float cell_c = (along_cols + fc * cosine) / width;
            const float bin_r = (cell_r + centre) - 0.5f, bin_c = (cell_c + centre) - 0.5f;
            if (!(bin_r > -1.0f && bin_r < upper && bin_c > -1.0f && bin_c < upper)) continue;
            ++kept;

            const std::int64_t x = keypoint.col + dc;
            const float d_col = line[x + 1] - line[x - 1];
            const float d_row = line[x - image.cols] - line[x + image.cols];
            const float magnitude = std::sqrt(d_col * d_col + d_row * d_row);
            const float value = magnitude * std::exp(gauss_factor * (cell_r * cell_r + cell_c * cell_c));
            const float direction = remainder_of_turn(std::atan2(d_row, d_col) * kRadiansToDegrees);
            const float bin_o = ((direction - keypoint.angle) * bins) / 360.0f;

            const float floor_r = floor_of(bin_r), floor_c = floor_of(bin_c);
            const float b0 = bin_r - floor_r, b1 = bin_c - floor_c;
            // Any orientation base is reduced modulo n_bin; a non-finite one (from a non-finite
            // gradient, whose value spoils the histogram anyway) is filed under bin 0.
            std::int64_t base_o = 0;
            float b2 = bin_o;
            if (std::isfinite(bin_o)) {
                const float floor_o = floor_of(bin_o);
                b2 = bin_o - floor_o;
                base_o = wrap_bin(floor_o, n_bin);
            }
            const float c0 = 1.0f - b0, c1 = 1.0f - b1, c2 = 1.0f - b2;
            const float shares[8] = {
                (b0 * b1) * b2, c0 * (b1 * b2), (b0 * c1) * b2, (b0 * b1) * c2,
                (c0 * c1) * b2, (c0 * b1) * c2, b0 * (c1 * c2), (c0 * c1) * c2,
            };
            // The filter keeps the row and column bases in -1 .. window_size - 1.
            const std::int64_t base_r = static_cast<std::int64_t>(floor_r), base_c = static_cast<std::int64_t>(floor_c);
            float* slot = scratch.merged.data() + (((base_r + 1) * side + (base_c + 1)) * n_bin + base_o) * 8;
            for (int j = 0; j < 8; ++j) slot[j] += value * shares[j];
        }
    }

    // Spread each merged triple over its eight neighbours; a base of -1 with offset 0 addresses the
    // extra row or column at index window_size, as does window_size - 1 with offset 1.
    float* hist = scratch.histogram.data();
    std::fill(scratch.histogram.begin(), scratch.histogram.end(), 0.0f);
    for (int j = 0; j < 8; ++j) {
        const int* offset = kShareOffsets[j];
        for (std::int64_t r = -1; r < window_size; ++r) {
            const std::int64_t target_r = r + offset[0] < 0 ? window_size : r + offset[0];
            for (std::int64_t c = -1; c < window_size; ++c) {
                const std::int64_t target_c = c + offset[1] < 0 ? window_size : c + offset[1];
                const float* slot = scratch.merged.data() + ((r + 1) * side + (c + 1)) * n_bin * 8;
                float* cell = hist + (target_r * side + target_c) * n_bin;
                for (std::int64_t o = 0; o < n_bin; ++o) {
                    const std::int64_t target_o = o + offset[2] == n_bin ? 0 : o + offset[2];
                    cell[target_o] += slot[o * 8 + j];
                }
            }
        }
    }
    for (std::int64_t r = 0; r < window_size; ++r)
        std::copy_n(hist + r * side * n_bin, window_size * n_bin, out + r * window_size * n_bin);
    return kept;
}

namespace {

float euclidean_norm(const float* values, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(values[i]) * values[i];
    return static_cast<float>(std::sqrt(sum));
}

// True when some quotient was invalid: 0 / 0 or inf / inf.
bool divide_by_norm(float* values, std::size_t n, float eps) {
    const float norm = euclidean_norm(values, n);
    const float divisor = eps > norm ? eps : norm;
    bool invalid = false;
    for (std::size_t i = 0; i < n; ++i) {
        invalid |= (values[i] == 0.0f && divisor == 0.0f) || (std::isinf(values[i]) && std::isinf(divisor));
        values[i] /= divisor;
    }
    return invalid;
}

}  // namespace

bool normalise_descriptor(float* values, std::size_t n, float eps, double clip_above, float clip_to) {
    bool invalid = divide_by_norm(values, n, eps);
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<double>(values[i]) > clip_above) values[i] = clip_to;
    invalid |= divide_by_norm(values, n, eps);
    return invalid;
}

}  // namespace ordano::sift
