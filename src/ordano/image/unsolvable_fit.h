// A refinement round whose whole-array fit NumPy cannot solve: a candidate's H·H holds NaN or ±inf.
#pragma once
#include <array>
#include <vector>

#include "octave.h"

namespace ordano::sift {

// Runs the fit's NumPy statements of that round on its unsolvable candidates (positions in `dog`):
// NumPy reports their floating-point conditions under the caller's errstate, then the module's
// numpy.linalg.pinv raises (LinAlgError "SVD did not converge"). The candidates whose fit is
// solvable add nothing NumPy reports by default: their values are finite. Always -1, with an
// exception set. Needs the GIL.
int fail_unsolvable_round(const OctaveStack& dog, const std::vector<std::array<int, 3>>& unsolvable);

}  // namespace ordano::sift
