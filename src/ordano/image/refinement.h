// Keypoint refinement: the quadratic fit of the difference stack around each candidate, the moves
// towards the fitted extremum, and the contrast and edge tests.
#pragma once
#include <cstdint>
#include <vector>

#include "octave.h"

namespace ordano::sift {

struct RefineSettings {
    long long rounds;           // largest number of fit rounds
    float threshold;            // least contrast, on the 0..1 scale
    float edge_rate;            // the edge test: edge_rate · trace² < edge_limit · determinant
    float edge_limit;
    long long n_group;          // largest scale index a moved candidate may take
    long long border;           // margin a moved candidate must keep from every edge
};

// One accepted extremum: its sample position, the fitted offset (scale, row, col) and its contrast.
struct Extremum {
    int16_t position[3];
    float bias[3];
    float func_value;
};

// The quadratic fit at one sample position of `dog` (values in grey levels; the fit works on them
// divided by 255): Hessian (scale, row, col), gradient and the offset X = -pinv(H·H)·H·g, in float32.
struct Fit {
    float centre;
    float hessian[3][3];
    float gradient[3];
    float offset[3];
};
Fit fit_at(const OctaveStack& dog, const int position[3]);

// Refines candidates (n rows of (scale, row, col)) in rounds; the accepted extrema come round by
// round, each round in candidate order. A candidate whose 3 × 3 × 3 neighbourhood would leave the
// stack, or whose step is not a finite int16, is dropped. Candidates are shared among the runtime's
// threads; call without the GIL.
std::vector<Extremum> refine(const OctaveStack& dog, const int16_t* candidates, npy_intp n,
                             const RefineSettings& settings);

}  // namespace ordano::sift
