// The numeric core of one SIFT descriptor: the rotated sample window around a keypoint, its
// Gaussian-weighted, trilinearly interpolated orientation histogram, and the normalise / clip /
// normalise of the resulting vector. Pure C++ on a float32 image; no Python object is touched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ordano::sift {

// A float32 image, C order: pixel (r, c) is data[r * cols + c].
struct GreyImage {
    const float* data;
    std::int64_t rows, cols;
};

// One keypoint as the histogram sees it, already in the pixels of its octave image.
struct KeypointWindow {
    std::int64_t row, col;  // the keypoint's pixel (may lie anywhere, even outside the image)
    std::int64_t radius;    // half side of the square window
    float cell_width;       // width of one descriptor cell in pixels
    float angle;            // degrees by which sample offsets and gradient directions are turned back
    float sine, cosine;     // of `angle`
};

struct HistogramLayout {
    std::int64_t window_size;  // cells per side, at least 1
    std::int64_t n_bin;        // orientation bins per cell, at least 1
    // Elements of one descriptor and of the working histogram (one extra row and column).
    std::size_t descriptor_length() const;
    std::size_t histogram_length() const;
};

// Working storage reused between keypoints, so the per-keypoint loop does not allocate.
struct HistogramScratch {
    std::vector<float> merged;  // per base-bin triple, the summed eight trilinear contributions
    void prepare(const HistogramLayout& layout);  // may throw std::bad_alloc
};

// The whole-array NumPy steps of a descriptor that can meet an invalid operation on a window holding
// NaN or an infinity, in the order they run; each reports once for its record, before the record's
// normalisation.
enum InvalidStep : unsigned {
    kColumnDifference = 1,  // right minus left over the window: the same infinity on both sides
    kRowDifference = 2,     // upper minus lower
    kBinCast = 4,           // the floored bins to int16: a NaN orientation
    kShareProduct = 8,      // magnitudes times shares: an infinite magnitude and a share of exactly 0
};

struct WindowTally {
    std::size_t kept;  // samples the filter kept
    unsigned invalid;  // InvalidStep bits
};

// Writes the raw histogram of one keypoint into out[0 .. descriptor_length()). `out` must not
// alias the scratch.
WindowTally accumulate_histogram(const GreyImage& image, const KeypointWindow& keypoint,
                                 const HistogramLayout& layout, HistogramScratch& scratch, float* out);

// Divides by max(norm, eps), sets every element above `clip_above` to `clip_to`, and divides again by
// the fresh max(norm, eps). The clip level comes in two forms because the comparison is made in the
// precision of the caller's clip object, the assignment always in float32. Returns true when a
// division was invalid (0 / 0 or inf / inf, as with a zero histogram and an `eps` of 0 or below).
bool normalise_descriptor(float* values, std::size_t n, float eps, double clip_above, float clip_to);

}  // namespace ordano::sift
