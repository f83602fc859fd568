// Read-only views of one octave's float32 image stacks, as the pyramids store them.
#pragma once
#include "ordano/runtime/numpy.h"
#include "ordano/runtime/objects.h"

namespace ordano::sift {

// Index-like settings are clamped to this, wide enough for any array extent.
inline constexpr long long kWidestExtent = 1LL << 40;

// A C-contiguous float32 stack of shape (depth, rows, cols).
struct OctaveStack {
    const float* data = nullptr;
    npy_intp depth = 0, rows = 0, cols = 0;

    float at(npy_intp s, npy_intp r, npy_intp c) const { return data[(s * rows + r) * cols + c]; }
    const float* row(npy_intp s, npy_intp r) const { return data + (s * rows + r) * cols; }
};

// Views obj as a float32 stack, converting (and copying) only when it is not one already; `owner`
// keeps the array alive. ValueError names `what` when obj is not three-dimensional.
int load_stack(PyObject* obj, rt::Ref* owner, OctaveStack* view, const char* what);

}  // namespace ordano::sift
