// The significance tests of a fit: the upper tail of F and the two-sided p-values of the
// coefficients, from SciPy's distributions, each run where its statement stands.
#pragma once
#include <Python.h>

namespace ordano::linear {

// scipy.stats.f.sf(F, k, n - k - 1): a new reference, or nullptr with an exception set.
PyObject* f_survival(Py_ssize_t k, Py_ssize_t n, PyObject* F);

// scipy.stats.t.sf(abs_t, n - 1) * 2: a new reference, or nullptr with an exception set.
PyObject* two_sided_t(Py_ssize_t n, PyObject* abs_t);

}  // namespace ordano::linear
