// What NumPy reports for the cyclic differences over a whole Gaussian stack.
#include "stack_differences.h"

#include <algorithm>
#include <cmath>

#include "float_conditions.h"
#include "state.h"

namespace ordano::sift {
namespace {

// Whether no value is NaN, ±inf or so large that a difference of two could overflow.
bool plainly_finite(const float* x, npy_intp n) {
    constexpr float kHalfLargest = 1.7e38f;
    bool inside = true;
    for (npy_intp i = 0; i < n; ++i) inside &= std::fabs(x[i]) <= kHalfLargest;
    return inside;
}

}  // namespace

FiniteStacks::FiniteStacks(std::vector<rt::Ref> stacks) : stacks_(std::move(stacks)) {
    for (const rt::Ref& stack : stacks_) state.finite_stacks.push_back(stack.get());
}

FiniteStacks::~FiniteStacks() {
    auto& held = state.finite_stacks;
    for (const rt::Ref& stack : stacks_) held.erase(std::find(held.begin(), held.end(), stack.get()));
}

bool FiniteStacks::hold(PyObject* stack) {
    return std::find(state.finite_stacks.begin(), state.finite_stacks.end(), stack) != state.finite_stacks.end();
}

int report_gradient_errors(PyObject* stack, const OctaveStack& g) {
    if (FiniteStacks::hold(stack) || plainly_finite(g.data, g.depth * g.rows * g.cols)) return 0;
    int across = 0, down = 0;
    for (npy_intp s = 0; s < g.depth; ++s) {
        for (npy_intp r = 0; r < g.rows; ++r) {
            const float *above = g.row(s, (r + g.rows - 1) % g.rows), *here = g.row(s, r),
                        *below = g.row(s, (r + 1) % g.rows);
            for (npy_intp c = 0; c < g.cols; ++c) {
                across |= subtraction_errors(here[(c + 1) % g.cols], here[(c + g.cols - 1) % g.cols]);
                down |= subtraction_errors(above[c], below[c]);
            }
        }
    }
    return rt::report_float_errors("subtract", across) < 0 ? -1 : rt::report_float_errors("subtract", down);
}

}  // namespace ordano::sift
