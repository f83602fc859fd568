// Stepwise variable selection: forward or backward, one batched fit of all candidates per step.
#pragma once
#include <Python.h>

#include "state.h"

namespace ordano::linear {

// stepwise's arguments as bound by its declaration, borrowed.
struct StepwiseArguments {
    PyObject *X_wise, *y, *X_fix, *bias, *method, *optby, *t_prob_upper, *coef_bounds, *eps;
};

// Returns the list of StepResult dicts (new reference), or nullptr with an exception set.
PyObject* stepwise(const StepwiseArguments& arg, const State& state);

}  // namespace ordano::linear
