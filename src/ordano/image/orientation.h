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

// One entry per peak: by ascending window radius; within a radius the windows that stay clear of the
// outermost rows and columns first, then the clipped ones; then in extremum order and by ascending bin.
// Windows are shared among the runtime's threads; call without the GIL.
std::vector<Oriented> orient(const OctaveStack& gaussian, const std::vector<Extremum>& extrema,
                             const OrientationSettings& settings);

}  // namespace ordano::sift
