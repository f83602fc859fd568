// The F test and the coefficients' t tests through SciPy's survival functions.
#include "significance.h"

namespace ordano::linear {
namespace {

using rt::Ref;

// scipy.stats.<distribution>.sf, each attribute read in turn.
PyObject* survival_function(const char* distribution) {
    Ref scipy(rt::global("scipy"));
    if (!scipy) return nullptr;
    Ref stats(PyObject_GetAttrString(scipy.get(), "stats"));
    if (!stats) return nullptr;
    Ref dist(PyObject_GetAttrString(stats.get(), distribution));
    return dist ? PyObject_GetAttrString(dist.get(), "sf") : nullptr;
}

}  // namespace

int significance(const FitShape& shape, PyObject* F, PyObject* abs_t, Ref* f_prob, Ref* p_value) {
    Ref k(PyLong_FromSsize_t(shape.k)), dfr(PyLong_FromSsize_t(shape.n - shape.k - 1)),
        n_minus_1(PyLong_FromSsize_t(shape.n - 1)), two(PyLong_FromLong(2));
    if (!k || !dfr || !n_minus_1 || !two) return -1;
    Ref f_sf(survival_function("f"));
    if (!f_sf) return -1;
    f_prob->reset(rt::call(f_sf.get(), {F, k, dfr}));
    if (!*f_prob) return -1;
    Ref t_sf(survival_function("t"));
    Ref t_tail(t_sf ? rt::call(t_sf.get(), {abs_t, n_minus_1}) : nullptr);
    if (!t_tail) return -1;
    p_value->reset(PyNumber_Multiply(t_tail.get(), two.get()));
    return *p_value ? 0 : -1;
}

}  // namespace ordano::linear
