// The F test and the coefficients' t tests through SciPy's survival functions.
#include "significance.h"

#include "ordano/runtime/runtime.h"

namespace ordano::linear {
namespace {

using rt::Ref;

// scipy.stats.<distribution>.sf, each attribute read in turn.
PyObject* survival_function(const char* distribution) {
    Ref scipy(rt::global("scipy"));
    if (!scipy) return nullptr;
    // Each intermediate object is released by its Ref once the next attribute is read. A failed
    // lookup returns nullptr with that lookup's exception set.
    Ref stats(PyObject_GetAttrString(scipy.get(), "stats"));
    if (!stats) return nullptr;
    Ref dist(PyObject_GetAttrString(stats.get(), distribution));
    return dist ? PyObject_GetAttrString(dist.get(), "sf") : nullptr;
}

}  // namespace

PyObject* f_survival(Py_ssize_t k, Py_ssize_t n, PyObject* F) {
    // The degrees of freedom are passed as Python ints: k for the numerator and n - k - 1 for the
    // denominator. For example, n = 50 and k = 3 gives (3, 46).
    Ref k_count(PyLong_FromSsize_t(k)), dfr(PyLong_FromSsize_t(n - k - 1));
    if (!k_count || !dfr) return nullptr;
    Ref f_sf(survival_function("f"));
    return f_sf ? rt::call(f_sf.get(), {F, k_count, dfr}) : nullptr;
}

PyObject* two_sided_t(Py_ssize_t n, PyObject* abs_t) {
    // The t distribution here uses n - 1 degrees of freedom.
    Ref n_minus_1(PyLong_FromSsize_t(n - 1)), two(PyLong_FromLong(2));
    if (!n_minus_1 || !two) return nullptr;
    Ref t_sf(survival_function("t"));
    Ref t_tail(t_sf ? rt::call(t_sf.get(), {abs_t, n_minus_1}) : nullptr);
    // Doubling the upper tail of |t| gives the two-sided p-value. The product goes through
    // Python's number protocol, so it acts elementwise on an array.
    return t_tail ? PyNumber_Multiply(t_tail.get(), two.get()) : nullptr;
}

}  // namespace ordano::linear
