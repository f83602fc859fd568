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
    for (const rt::Ref& stack : stacks_) {
        const auto at = std::find(held.begin(), held.end(), stack.get());
        if (at != held.end()) held.erase(at);
    }
}

bool FiniteStacks::hold(PyObject* stack) {
    return std::find(state.finite_stacks.begin(), state.finite_stacks.end(), stack) != state.finite_stacks.end();
}

int report_gradient_errors(PyObject* stack, const OctaveStack& g) {
    if (FiniteStacks::hold(stack) || plainly_finite(g.data, g.depth * g.rows * g.cols)) return 0;
    int across = 0, down = 0;
    const npy_intp last = g.cols - 1;
    for (npy_intp s = 0; s < g.depth; ++s) {
        for (npy_intp r = 0; r < g.rows; ++r) {
            const float *above = g.row(s, (r + g.rows - 1) % g.rows), *here = g.row(s, r),
                        *below = g.row(s, (r + 1) % g.rows);
            for (npy_intp c = 0; c < g.cols; ++c) down |= subtraction_errors(above[c], below[c]);
            // The right neighbour minus the left one, the ends wrapping round.
            across |= subtraction_errors(here[g.cols > 1 ? 1 : 0], here[last]);
            for (npy_intp c = 1; c < last; ++c) across |= subtraction_errors(here[c + 1], here[c - 1]);
            if (last > 0) across |= subtraction_errors(here[0], here[last - 1]);
        }
    }
    return rt::report_float_errors("subtract", across) < 0 ? -1 : rt::report_float_errors("subtract", down);
}

}  // namespace ordano::sift
