// The significance tests of a fit: the upper tail of F and the two-sided p-values of the
// coefficients, from SciPy's distributions.
#pragma once
#include "least_squares.h"

namespace ordano::linear {

// "F_prob" = scipy.stats.f.sf(F, k, n - k - 1) and "p_value" = scipy.stats.t.sf(abs_t, n - 1) * 2,
// scipy looked up as a module global at each call so that a rebinding is honoured. -1 with an
// exception set on failure.
int significance(const FitShape& shape, PyObject* F, PyObject* abs_t, rt::Ref* f_prob, rt::Ref* p_value);

}  // namespace ordano::linear
