// The cluster counts that Quenset.best_k tries, from its `k_range` argument.
#pragma once
#include <Python.h>

namespace ordano::quenset {

// k_range moved so that no count starts below 2 (a list or tuple by its first element, a number
// as the stop after 2), then expanded as list(range(*k_range)). The caller's object is never
// modified. Returns a new list, or nullptr with the exception of the failing step set.
PyObject* candidate_counts(PyObject* k_range);

}  // namespace ordano::quenset
