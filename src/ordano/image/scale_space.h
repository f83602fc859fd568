// The pixel work of the pyramids: the Gaussian blur and the two resamplings, each computed as
// scipy.ndimage computes it (same samples, same double operations in the same order, float32 stores),
// so that native pyramids equal the ones built through SciPy bit for bit. Plain C++ on raw buffers.
#pragma once
#include <cstddef>
#include <vector>

namespace ordano::sift {

using Extent = std::ptrdiff_t;

// The taps of a symmetric kernel: centre weight first, then the weight of offsets ±1, ±2, ...
using KernelHalf = std::vector<double>;

// What one blur works in: a block of float32 rows of the first pass, and doubles for a strip of the
// rows it reads or for one reflected line.
class BlurScratch {
public:
    float* rows(Extent count);
    double* doubles(Extent count);

private:
    std::vector<float> rows_;
    std::vector<double> doubles_;
};

// What a difference out − src held beyond finite values: whether out or src may hold a value that is
// not finite, and the rt::FloatError bits NumPy's float32 subtraction of the two raises.
struct DifferenceFindings {
    bool not_finite = false;
    int errors = 0;

    void add(const DifferenceFindings& other) {
        not_finite |= other.not_finite;
        errors |= other.errors;
    }
};

// The findings of difference = out − minus over n values, of which some are not finite.
DifferenceFindings differences_not_finite(const float* out, const float* minus, Extent n);

// gaussian_filter(src, sigma) with mode 'reflect' and the kernel `half`: the pass along axis 0, its
// rows rounded to float32, then the pass along axis 1. Each output is centre·half[0], then
// + (left_j + right_j)·half[j] for j from the outermost pair inward, in double. Writes `out` and,
// unless null, `difference` = out − src in float32, and then returns its findings (found from the
// differences the kernel computes anyway). src, out and difference are rows × cols, C order, and must
// not overlap. Blocks of rows are shared among the runtime's threads; call without the GIL.
DifferenceFindings gaussian_blur(const float* src, float* out, float* difference, Extent rows, Extent cols,
                                 const KernelHalf& half);

// Output extent of zoom with factor 0.5: round(n / 2), ties to even.
Extent halved_extent(Extent n);

// zoom(src, 2, order=1): out is (2·rows) × (2·cols). Rows shared among threads, as the blur's.
void upsample_linear(const float* src, Extent rows, Extent cols, float* out);

// zoom(src, 0.5, order=0): out is halved_extent(rows) × halved_extent(cols). Rows shared as well.
void downsample_nearest(const float* src, Extent rows, Extent cols, float* out);

}  // namespace ordano::sift
