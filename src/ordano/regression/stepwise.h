// Stepwise variable selection: forward or backward, one batched fit of all candidates per step.
#pragma once
#include <Python.h>

namespace ordano::linear {

// Returns the list of StepResult dicts (new reference), or nullptr with an exception set.
// `own_ols` is the module's own ols function: while the module global `ols` is still that object,
// a step is fitted natively on column subsets instead of through a call on a copied design stack.
PyObject* stepwise(PyObject* const* args, PyObject* own_ols);

}  // namespace ordano::linear
