// The column sets of a selection step's candidates, and their "index" array.
#include "candidates.h"

#include <algorithm>

#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"

namespace ordano::linear {

Candidates candidates_of(const std::vector<int64_t>& index, bool forward, Py_ssize_t n_wise) {
    Candidates c;
    if (forward) {
        // Marks the columns already in index; values outside [0, n_wise) are ignored.
        std::vector<bool> present(n_wise, false);
        for (int64_t v : index)
            if (v >= 0 && v < n_wise) present[v] = true;
        // For example, index {2, 0} with n_wise 4 gives sets [2, 0, 1] and [2, 0, 3], so m = 2 and
        // s = 3.
        c.s = static_cast<Py_ssize_t>(index.size()) + 1;
        for (Py_ssize_t i = 0; i < n_wise; ++i) {
            if (present[i]) continue;
            c.sets.insert(c.sets.end(), index.begin(), index.end());
            c.sets.push_back(i);
            ++c.m;
        }
    } else {
        // For example, index {2, 0, 5} gives sets [0, 5], [2, 5] and [2, 0], so m = 3 and s = 2;
        // an empty index gives m = s = 0.
        for (int64_t removed : index) {
            Py_ssize_t kept = 0;
            for (int64_t v : index)
                if (v != removed) c.sets.push_back(v), ++kept;
            c.s = kept;
            ++c.m;
        }
    }
    return c;
}

PyObject* indices_array(const Candidates& c) {
    npy_intp dims[2] = {c.m, c.s};
    // A float64 array with zero columns is left uninitialised, as there is nothing to copy.
    const int type = c.s == 0 ? NPY_DOUBLE : NPY_INT64;
    PyObject* array = PyArray_SimpleNew(2, dims, type);
    if (array && type == NPY_INT64)
        std::copy(c.sets.begin(), c.sets.end(),
                  static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

int index_values(PyObject* array, std::vector<int64_t>* out) {
    // Any dtype is force-cast to a contiguous int64 array, so the flat copy below follows row
    // order.
    rt::Ref values(PyArray_FROM_OTF(array, NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!values) return -1;
    auto* a = reinterpret_cast<PyArrayObject*>(values.get());
    const auto* data = static_cast<const int64_t*>(PyArray_DATA(a));
    out->assign(data, data + PyArray_SIZE(a));
    return 0;
}

}  // namespace ordano::linear
