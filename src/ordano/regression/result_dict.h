// The dict that ols returns: its eleven values under their keys, in their order.
#pragma once
#include <Python.h>

namespace ordano::linear {

struct OlsValues {
    PyObject *R2, *R2_adj, *F, *F_prob, *SSE, *SSR, *SST, *coef, *std_err, *t_stat, *p_value;
};

// A new dict holding new references to the values, or nullptr with an exception set.
PyObject* result_dict(const OlsValues& values);

}  // namespace ordano::linear
