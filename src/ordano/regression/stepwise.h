// Stepwise variable selection: forward or backward, one batched fit of all candidates per step.
#pragma once
#include <Python.h>

#include "ordano/runtime/function.h"

namespace ordano::linear {

// The module's own ols: while the module global `ols` is still `function`, a step is fitted
// natively on column subsets instead of through a call on a copied design stack. A failure of
// that fit carries the traceback entry of `decl`, as a failure inside the call would.
struct OwnOls {
    PyObject* function = nullptr;
    const rt::FunctionDecl* decl = nullptr;
};

// Returns the list of StepResult dicts (new reference), or nullptr with an exception set.
PyObject* stepwise(PyObject* const* args, const OwnOls& own_ols);

}  // namespace ordano::linear
