// Orientation assignment: gradient-direction histograms around each refined extremum, smoothed,
// with one orientation per qualifying peak.
#pragma once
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

// The window of one extremum: rows lo_r .. hi_r and columns lo_c .. hi_c (inclusive) of Gaussian
// image s, weighted by a Gaussian of the extremum's size centred on (r, c).
struct OrientationWindow {
    const Extremum* extremum;
    float size;
    int s, r, c, lo_r, hi_r, lo_c, hi_c;
    size_t first_undecided, undecided;  // its gathered gradients in the draft's d_row and d_col
    size_t first_found, found_count;    // its orientations in the draft's `found`, when `undecided` is 0
};

// The first pass over an octave's windows, in output order. A fast estimate of the gradient
// direction decides the bin of nearly every pixel; the gradients next to a bin boundary (or not
// finite) need the very atan2 whose rounding the bins must follow, and are gathered in d_row and
// d_col, window after window in pixel order. Windows without such gradients are finished here.
// Windows are shared among the runtime's threads, here and in finishing; call both without the GIL.
struct OrientationDraft {
    std::vector<OrientationWindow> windows;
    std::vector<float> d_row, d_col;
    std::vector<Oriented> found;
};
OrientationDraft draft_orientations(const OctaveStack& gaussian, const std::vector<Extremum>& extrema,
                                    const OrientationSettings& settings);

// The orientations of every window, given directions[i] = atan2(d_row[i], d_col[i]) in float32 for
// the draft's gathered gradients. One entry per peak: by ascending window radius; within a radius
// the windows that stay clear of the outermost rows and columns first, then the clipped ones; then
// in extremum order and by ascending bin.
std::vector<Oriented> finish_orientations(const OctaveStack& gaussian, const OrientationDraft& draft,
                                          const float* directions, const OrientationSettings& settings);

}  // namespace ordano::sift
