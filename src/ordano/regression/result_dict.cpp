// The dict that ols returns.
#include "result_dict.h"

#include <utility>

#include "ordano/runtime/ref.h"

namespace ordano::linear {

PyObject* result_dict(const OlsValues& v) {
    rt::Ref result(PyDict_New());
    if (!result) return nullptr;
    // The order of these pairs is the dict's insertion order, which is the key order callers see.
    const std::pair<const char*, PyObject*> items[] = {
        {"R2", v.R2},     {"R2_adj", v.R2_adj}, {"F", v.F},       {"F_prob", v.F_prob},
        {"SSE", v.SSE},   {"SSR", v.SSR},       {"SST", v.SST},   {"coef", v.coef},
        {"std_err", v.std_err}, {"t_stat", v.t_stat}, {"p_value", v.p_value},
    };
    for (const auto& [key, value] : items)
        if (PyDict_SetItemString(result.get(), key, value) < 0) return nullptr;
    return result.release();
}

}  // namespace ordano::linear
