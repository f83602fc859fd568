// Four doubles for the hand-vectorised loops of the fits.
#pragma once
#include <Python.h>

namespace ordano::linear {

// Four doubles, read and written without assuming alignment. Vec4 never crosses a call: every
// function taking or returning one is always inlined (see CMakeLists.txt on -Wpsabi).
typedef double Vec4 __attribute__((vector_size(32), aligned(8)));

[[gnu::always_inline]] inline Vec4 load(const double* p) { return *reinterpret_cast<const Vec4*>(p); }
[[gnu::always_inline]] inline void add_to(double* p, Vec4 v) { *reinterpret_cast<Vec4*>(p) += v; }

}  // namespace ordano::linear
