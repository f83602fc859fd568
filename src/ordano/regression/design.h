// Turning the caller's X and y into double-precision views that the fitting loops read, with the
// shape rules of a fit: a 1-D array is one column, X may carry any number of leading stack axes.
#pragma once
#include <vector>

#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"

namespace ordano::linear {

// The response as n contiguous doubles. Its mean and total sum of squares take `stat_type`: y's
// own float type, or float64 for integer and boolean responses.
struct Response {
    rt::Ref given;  // y as an ndarray of its own dtype and shape
    rt::Ref array;  // float64, contiguous, aligned
    const double* data = nullptr;
    Py_ssize_t n = 0;
    int stat_type = NPY_DOUBLE;
};

// A stack of designs (models × n × k) read through strides, float64 or float32.
struct Designs {
    rt::Ref given;  // X as an ndarray of its own dtype and shape
    rt::Ref array;  // keeps the data alive: the caller's array or a float64 copy of it
    const char* data = nullptr;
    int type = NPY_DOUBLE;
    std::vector<npy_intp> leading;          // shape of the stack axes, empty for one design
    std::vector<npy_intp> leading_strides;  // their strides in bytes
    npy_intp row_stride = 0, col_stride = 0;
    Py_ssize_t models = 1, n = 0, k = 0;
    bool contiguous = false;  // C-contiguous float64: rows may be read in whole vectors up to `end`
    const char* end = nullptr;

    const char* model(Py_ssize_t j) const;
    // Copies row i of a model into out[0..k) as doubles. Inline: it runs once per observation.
    void load_row(const char* model_data, Py_ssize_t i, double* out) const {
        const char* row = model_data + i * row_stride;
        if (type == NPY_DOUBLE && col_stride == sizeof(double)) {
            const double* values = reinterpret_cast<const double*>(row);
            for (Py_ssize_t c = 0; c < k; ++c) out[c] = values[c];
        } else if (type == NPY_DOUBLE) {
            for (Py_ssize_t c = 0; c < k; ++c) out[c] = *reinterpret_cast<const double*>(row + c * col_stride);
        } else {
            for (Py_ssize_t c = 0; c < k; ++c) out[c] = *reinterpret_cast<const float*>(row + c * col_stride);
        }
    }
};

// An ndarray of a real dtype, from an array or any object with array attributes; `name` appears in
// the error messages. Returns a new reference or nullptr with an exception set.
PyArrayObject* as_real_array(PyObject* obj, const char* name);

int load_response(PyObject* y, Response* out);
int load_designs(PyObject* X, Designs* out);

}  // namespace ordano::linear
