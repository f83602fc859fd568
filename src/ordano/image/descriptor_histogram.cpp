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

// Whether the rows [first_row, end_row) of columns [first_col, end_col) may hold NaN or an infinity:
// their sum is not finite then, nor when huge grey values overflow it, which only costs a closer
// look. Eight running sums make it a vector loop, and a row's last eight pixels, added again, leave
// it no scalar tail.
bool block_may_hold_non_finite(const GreyImage& image, std::int64_t first_row, std::int64_t end_row,
                               std::int64_t first_col, std::int64_t end_col) {
    float sums[8] = {};
    const auto add_eight = [&sums](const float* pixels) {
        for (int k = 0; k < 8; ++k) sums[k] += pixels[k];
    };
    const std::int64_t n = end_col - first_col;
    for (std::int64_t r = first_row; r < end_row; ++r) {
        const float* pixels = image.data + r * image.cols + first_col;
        if (n < 8) {
            for (std::int64_t i = 0; i < n; ++i) sums[i] += pixels[i];
            continue;
        }
        for (std::int64_t i = 0; i + 8 < n; i += 8) add_eight(pixels + i);
        add_eight(pixels + n - 8);
    }
    bool finite = true;
    for (const float sum : sums) finite &= std::isfinite(sum);
    return !finite;
}

// The differences over the window's pixels, rows [first_row, end_row) and columns [first_col,
// end_col), that subtract an infinity from itself.
unsigned invalid_differences(const GreyImage& image, std::int64_t first_row, std::int64_t end_row,
                             std::int64_t first_col, std::int64_t end_col) {
    unsigned invalid = 0;
    for (std::int64_t r = first_row; r < end_row; ++r)
        for (std::int64_t c = first_col; c < end_col; ++c) {
            const float* pixel = image.data + r * image.cols + c;
            if (std::isinf(pixel[1]) && pixel[1] == pixel[-1]) invalid |= kColumnDifference;
            if (std::isinf(pixel[-image.cols]) && pixel[-image.cols] == pixel[image.cols]) invalid |= kRowDifference;
        }
    return invalid;
}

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

WindowTally accumulate_histogram(const GreyImage& image, const KeypointWindow& keypoint,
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

    WindowTally tally{0, 0};
    // The differences run over the whole window, the samples the filter drops too; only a block
    // (with its neighbours) holding NaN or an infinity is looked at closely.
    const std::int64_t first_row = keypoint.row + row_begin, end_row = keypoint.row + row_end;
    const std::int64_t first_col = keypoint.col + col_begin, end_col = keypoint.col + col_end;
    if (first_row < end_row && first_col < end_col &&
        block_may_hold_non_finite(image, first_row - 1, end_row + 1, first_col - 1, end_col + 1))
        tally.invalid = invalid_differences(image, first_row, end_row, first_col, end_col);

    for (std::int64_t dr = row_begin; dr < row_end && col_begin < col_end; ++dr) {
        const float fr = static_cast<float>(dr);
        const SampleRow row{image.data + (keypoint.row + dr) * image.cols + keypoint.col + col_begin, col_begin,
                            col_end - col_begin, fr * frame.cosine, fr * -frame.sine};
#if ORDANO_X86
        if (by_eight) {
            tally.kept += add_row_avx2(frame, row, scratch.merged.data(), tally.invalid);
            continue;
        }
#endif
        for (std::int64_t i = 0; i < row.count; ++i)
            tally.kept += add_sample(frame, row, col_begin + i, row.first + i, scratch.merged.data(), tally.invalid);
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
    return tally;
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
