// The orientation stage's cyclic differences over a whole Gaussian stack, and what NumPy reports for
// them: nothing on a stack of finite values, which detect's own stacks are known to be.
#pragma once
#include <vector>

#include "octave.h"

namespace ordano::sift {

// The Gaussian stacks that running detect calls built and found to hold finite values only, from
// construction to the end of the scope (the call). A method that changed such a stack in place
// while detect runs would go unseen.
class FiniteStacks {
public:
    explicit FiniteStacks(std::vector<rt::Ref> stacks);
    ~FiniteStacks();
    FiniteStacks(const FiniteStacks&) = delete;
    FiniteStacks& operator=(const FiniteStacks&) = delete;

    static bool hold(PyObject* stack);

private:
    std::vector<rt::Ref> stacks_;
};

// Reports, as NumPy's subtraction reports them, the conditions of
// numpy.roll(G, -1, axis=-1) - numpy.roll(G, 1, axis=-1), then of
// numpy.roll(G, 1, axis=-2) - numpy.roll(G, -1, axis=-2), for the stack `g` viewing `stack`.
// 0, or -1 with an exception set (errstate "raise", or a warning filter that raises).
int report_gradient_errors(PyObject* stack, const OctaveStack& g);

}  // namespace ordano::sift
