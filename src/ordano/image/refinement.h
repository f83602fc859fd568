// Keypoint refinement: the quadratic fit of the difference stack around each candidate, the moves
// towards the fitted extremum, and the contrast and edge tests.
#pragma once
#include <array>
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

// The offsets (scale, row, col) the fit reads around a sample position, three per table, one for
// each coordinate k: the steps down and up along k, then the corners (−, −), (+, +), (−, +), (+, −)
// of coordinate pair k, the pairs being (scale, row), (scale, col), (row, col).
enum Probe { kDown, kUp, kMinusMinus, kPlusPlus, kMinusPlus, kPlusMinus, kProbeTables };
inline constexpr int kProbeOffsets[kProbeTables][3][3] = {
    {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {{-1, -1, 0}, {-1, 0, -1}, {0, -1, -1}}, {{1, 1, 0}, {1, 0, 1}, {0, 1, 1}},
    {{-1, 1, 0}, {-1, 0, 1}, {0, -1, 1}}, {{1, -1, 0}, {1, 0, -1}, {0, 1, -1}}};

// The value the fit reads at `offset` from `position`: the difference over 255, in float32.
inline float probe(const OctaveStack& dog, const int position[3], const int offset[3]) {
    return dog.at(position[0] + offset[0], position[1] + offset[1], position[2] + offset[2]) / 255.0f;
}

// The quadratic fit at one sample position of `dog` (values in grey levels; the fit works on them
// divided by 255): Hessian (scale, row, col), gradient and the offset X = -pinv(H·H)·H·g, in float32.
// Where H·H is not finite, NumPy's pseudo-inverse fails: `solvable` is false and the offset 0.
struct Fit {
    float centre;
    float hessian[3][3];
    float gradient[3];
    float offset[3];
    bool solvable;
};
Fit fit_at(const OctaveStack& dog, const int position[3]);

// What the rounds found: the accepted extrema, round by round, each round in candidate order; or,
// when a round met a candidate whose fit is not solvable, that first such round and the positions
// of its unsolvable candidates, in candidate order (the whole-array fit of that round fails).
struct Refinement {
    std::vector<Extremum> extrema;
    long long failed_round = -1;
    std::vector<std::array<int, 3>> unsolvable;
};

// Refines candidates (n rows of (scale, row, col)) in rounds. A candidate whose 3 × 3 × 3
// neighbourhood would leave the stack, or whose step is not a finite int16, is dropped. Candidates
// are shared among the runtime's threads; call without the GIL.
Refinement refine(const OctaveStack& dog, const int16_t* candidates, npy_intp n, const RefineSettings& settings);

}  // namespace ordano::sift
