// The numeric core of one SIFT descriptor: its window's orientation histogram and its normalisation.
#include "descriptor_histogram.h"

#include "descriptor_samples.h"
#include "ordano/runtime/dispatch.h"

#include <algorithm>
#include <cmath>

namespace ordano::sift {
namespace {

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
    const SampleFrame frame{
        static_cast<float>(0.5 * static_cast<double>(window_size)),
        static_cast<float>(window_size),
        static_cast<float>(-0.5 / std::pow(0.5 * static_cast<double>(window_size), 2.0)),
        static_cast<float>(n_bin),
        keypoint.sine, keypoint.cosine, keypoint.cell_width, keypoint.angle,
        n_bin, side, image.cols,
    };
    // Eight samples at a time where the processor can and every position fits in 32 bits.
    constexpr std::int64_t kInt32Room = std::int64_t{1} << 30;
    [[maybe_unused]] const bool by_eight = rt::isa() >= rt::Isa::avx2 && image.cols < kInt32Room &&
                                           n_bin < (std::int64_t{1} << 22) &&
                                           static_cast<std::int64_t>(scratch.merged.size()) < kInt32Room;

    std::size_t kept = 0;
    for (std::int64_t dr = row_begin; dr < row_end && col_begin < col_end; ++dr) {
        const float fr = static_cast<float>(dr);
        const SampleRow row{image.data + (keypoint.row + dr) * image.cols + keypoint.col + col_begin, col_begin,
                            col_end - col_begin, fr * frame.cosine, fr * -frame.sine};
#if ORDANO_X86
        if (by_eight) {
            kept += add_row_avx2(frame, row, scratch.merged.data());
            continue;
        }
#endif
        for (std::int64_t i = 0; i < row.count; ++i)
            kept += add_sample(frame, row, col_begin + i, row.first + i, scratch.merged.data());
    }

    // Each kept cell collects the shares aimed at it in the order of the eight scatter-adds, which
    // fixes its float32 rounding; the extra row and column catch only shares that are dropped.
    const float* merged = scratch.merged.data();
    for (std::int64_t r = 0; r < window_size; ++r)
        for (std::int64_t c = 0; c < window_size; ++c)
            for (std::int64_t o = 0; o < n_bin; ++o) {
                float sum = 0.0f;
                for (int j = 0; j < 8; ++j) {
                    const int* offset = kShareOffsets[j];
                    // The base bin, its row and column (-1 .. window_size - 1) stored from 0.
                    const std::int64_t base_r = r - offset[0] + 1, base_c = c - offset[1] + 1;
                    const std::int64_t base_o = o - offset[2] < 0 ? n_bin - 1 : o - offset[2];
                    sum += merged[((base_r * side + base_c) * n_bin + base_o) * 8 + j];
                }
                *out++ = sum;
            }
    return kept;
}

namespace {

// In double, in four running sums.
float euclidean_norm(const float* values, std::size_t n) {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) sums[k] += static_cast<double>(values[i + k]) * values[i + k];
    for (; i < n; ++i) sums[0] += static_cast<double>(values[i]) * values[i];
    return static_cast<float>(std::sqrt((sums[0] + sums[1]) + (sums[2] + sums[3])));
}

// True when some quotient was invalid: 0 / 0 or inf / inf.
bool divide_by_norm(float* values, std::size_t n, float eps) {
    const float norm = euclidean_norm(values, n);
    const float divisor = eps > norm ? eps : norm;
    bool invalid = false;
    if (divisor == 0.0f || std::isinf(divisor))
        for (std::size_t i = 0; i < n; ++i) invalid |= divisor == 0.0f ? values[i] == 0.0f : std::isinf(values[i]);
    for (std::size_t i = 0; i < n; ++i) values[i] /= divisor;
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
