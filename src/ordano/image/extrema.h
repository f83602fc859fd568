// Candidate extrema: pixels that dominate their cyclic 3 × 3 windows in a difference image and in
// its two neighbours, and the general window test behind `is_extreme`.
#pragma once
#include <vector>

#include "octave.h"

namespace ordano::sift {

// A half-open range [begin, end) of rows or columns.
struct Span {
    npy_intp begin, end;
};

// What remains of an axis of `size` after clearing a margin of `width` at both ends as slice
// bounds do: [:width] and [-width:], where a width of 0 clears nothing.
Span kept_by_margin(npy_intp size, long long width);

// Positions (row, col) of stack image `centre` (1 .. depth − 2), row-major, within rows × cols, whose
// value exceeds cut_max and is >= every value of the cyclic 3 × 3 windows at the same position in
// images centre − 1, centre and centre + 1, or whose negation exceeds cut_min and which is <= all of
// them. NaN never qualifies, nor does any pixel whose windows hold a NaN.
void scan_extrema(const OctaveStack& dog, npy_intp centre, double cut_max, double cut_min, Span rows, Span cols,
                  std::vector<std::pair<npy_intp, npy_intp>>* found);

// The window test on two exact ndarrays of the same shape (at least two dimensions) and a real dtype:
// result[..., r, c] is image[..., r, c] >= ref at every position of the cyclic window of `radius`
// (>= 0) around (r, c) in the last two axes, compared in the dtype both promote to. Sets *handled to
// false, with no exception, when the inputs are outside that case.
PyObject* window_test(PyObject* image, PyObject* ref, long long radius, bool* handled);

}  // namespace ordano::sift
