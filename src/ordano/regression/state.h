// What ordano.regression.linear keeps between calls.
#pragma once
#include <Python.h>

#include "ordano/runtime/function.h"

namespace ordano::linear {

struct State {
    // The module's own ols: while the module global `ols` is still `ols_function`, a step of
    // stepwise is fitted natively on column subsets instead of through a call on a copied design
    // stack. A failure of that fit carries the traceback entry of `ols_decl`, as a failure inside
    // the call would.
    PyObject* ols_function = nullptr;
    const rt::FunctionDecl* ols_decl = nullptr;
};

}  // namespace ordano::linear
