// Orientation assignment: gradient-direction histograms around each refined extremum, smoothed,
// with one orientation per qualifying peak.
#pragma once
#include <utility>
#include <vector>

#include "refinement.h"

namespace ordano::sift {

struct OrientationSettings {
    float sigma, k;                      // sizes: sigma · k ** (scale + scale offset)
    float sigma_multiple, scale_rate;    // window radius round(sigma_multiple · size · scale_rate)
    float angle_bin_size;                // bin width in radians
    long long n_bin;                     // number of bins, at least 1
    float peak_rate;                     // a peak reaches peak_rate times the histogram's maximum
};

struct Oriented {
    const Extremum* extremum;
    float size;
    float angle;  // degrees
};

// The orientation windows of one octave after the first pass, in output order. A fast estimate of
// the gradient direction decides the bin of nearly every pixel; the gradients next to a bin boundary
// (or not finite) need the very atan2 whose rounding the bins must follow. They are left open:
// gathered with their weighted magnitudes, window after window in pixel order, while their windows
// keep the sums of the pixels already binned. The other windows are finished in the first pass.
// The first pass shares its windows among the runtime's threads; call both passes without the GIL.
struct OrientationDraft {
    struct Window {
        const Extremum* extremum;
        float size;
        int radius;
        bool clipped;                 // it reaches the outermost rows or columns
        size_t first_found, found;    // its orientations in `found`, when it has no open gradient
        size_t first_open, open;      // its open gradients
        size_t first_binned, binned;  // the non-zero sums of its binned pixels, as (bin, sum)
    };
    std::vector<Window> windows;
    std::vector<Oriented> found;
    std::vector<float> d_row, d_col, open_value;
    std::vector<std::pair<long long, double>> binned;
};
OrientationDraft draft_orientations(const OctaveStack& gaussian, const std::vector<Extremum>& extrema,
                                    const OrientationSettings& settings);

// The orientations of every window, given directions[i] = atan2(d_row[i], d_col[i]) in float32 for
// the draft's open gradients. One entry per peak: by ascending window radius; within a radius the
// windows that stay clear of the outermost rows and columns first, then the clipped ones; then in
// extremum order and by ascending bin.
std::vector<Oriented> finish_orientations(const OrientationDraft& draft, const float* directions,
                                          const OrientationSettings& settings);

// How many of the products value · (bin == i), one per bin i and radius over the windows clear of the
// outermost rows and columns, are ±inf · 0 somewhere: NumPy's grouped histograms report each of them
// as "invalid value encountered in multiply". A weighted magnitude is infinite only where a
// difference is, and so only among the open gradients (finite differences too large to square are
// left aside).
size_t infinite_times_zero(const OrientationDraft& draft, const float* directions, const OrientationSettings& settings);

}  // namespace ordano::sift
