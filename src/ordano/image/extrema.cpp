#include "extrema.h"

#include <algorithm>
#include <cstdint>

namespace ordano::sift {
namespace {

// Offsets -radius .. radius taken cyclically over an axis of `size`: each distinct wrapped offset
// once, since a window wider than the axis revisits the same pixels.
std::vector<npy_intp> window_offsets(npy_intp size, long long radius) {
    std::vector<npy_intp> offsets;
    if (size == 0) return offsets;
    if (2 * static_cast<unsigned long long>(radius) + 1 >= static_cast<unsigned long long>(size)) {
        for (npy_intp d = 0; d < size; ++d) offsets.push_back(d);
    } else {
        for (npy_intp d = -radius; d <= radius; ++d) offsets.push_back((d + size) % size);
    }
    return offsets;
}

template <class T>
void window_ge(const T* image, const T* ref, npy_bool* out, npy_intp planes, npy_intp rows, npy_intp cols,
               const std::vector<npy_intp>& row_offsets, const std::vector<npy_intp>& col_offsets) {
    const npy_intp plane = rows * cols;
    for (npy_intp p = 0; p < planes; ++p) {
        const T* img = image + p * plane;
        const T* rf = ref + p * plane;
        npy_bool* res = out + p * plane;
        for (npy_intp r = 0; r < rows; ++r) {
            for (npy_intp c = 0; c < cols; ++c) {
                const T v = img[r * cols + c];
                bool ok = true;
                for (npy_intp dr : row_offsets) {
                    const T* line = rf + ((r + dr) % rows) * cols;
                    for (npy_intp dc : col_offsets)
                        if (!(v >= line[(c + dc) % cols])) {
                            ok = false;
                            break;
                        }
                    if (!ok) break;
                }
                res[r * cols + c] = ok;
            }
        }
    }
}

bool is_signed_int(int t) { return PyTypeNum_ISSIGNED(t); }
bool is_unsigned_int(int t) { return PyTypeNum_ISUNSIGNED(t); }

}  // namespace

Span kept_by_margin(npy_intp size, long long width) {
    if (width > 0) return {std::min<long long>(width, size), std::max<long long>(size - width, 0)};
    if (width < 0) return {std::max<long long>(size + width, 0), std::min<long long>(-width, size)};
    return {0, size};
}

void scan_extrema(const OctaveStack& dog, npy_intp centre, double cut_max, double cut_min, Span rows, Span cols,
                  std::vector<std::pair<npy_intp, npy_intp>>* found) {
    const npy_intp R = dog.rows, C = dog.cols;
    // The centre image first: its own neighbours rule out most pixels soonest.
    const float* images[3] = {dog.data + centre * R * C, dog.data + (centre - 1) * R * C,
                              dog.data + (centre + 1) * R * C};
    // v dominates (or, for a minimum, is dominated by) all 27 values, cyclic windows included.
    auto dominates = [&](float v, const npy_intp (&wr)[3], const npy_intp (&wc)[3], auto beyond) {
        for (const float* image : images)
            for (npy_intp r : wr) {
                const float* line = image + r * C;
                if (!beyond(v, line[wc[0]]) || !beyond(v, line[wc[1]]) || !beyond(v, line[wc[2]])) return false;
            }
        return true;
    };
    for (npy_intp r = rows.begin; r < rows.end; ++r) {
        const npy_intp wr[3] = {r, r == 0 ? R - 1 : r - 1, r + 1 == R ? 0 : r + 1};
        const float* line = images[0] + r * C;
        for (npy_intp c = cols.begin; c < cols.end; ++c) {
            const float v = line[c];
            const bool high = static_cast<double>(v) > cut_max;
            const bool low = -static_cast<double>(v) > cut_min;
            if (!high && !low) continue;
            const npy_intp wc[3] = {c + 1 == C ? 0 : c + 1, c == 0 ? C - 1 : c - 1, c};
            if ((high && dominates(v, wr, wc, [](float a, float b) { return a >= b; })) ||
                (low && dominates(v, wr, wc, [](float a, float b) { return a <= b; })))
                found->emplace_back(r, c);
        }
    }
}

PyObject* window_test(PyObject* image, PyObject* ref, long long radius, bool* handled) {
    *handled = false;
    if (!PyArray_CheckExact(image) || !PyArray_CheckExact(ref) || radius < 0) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(image);
    auto* b = reinterpret_cast<PyArrayObject*>(ref);
    const int ndim = PyArray_NDIM(a);
    if (ndim < 2 || !PyArray_SAMESHAPE(a, b)) return nullptr;
    const int ta = PyArray_TYPE(a), tb = PyArray_TYPE(b);
    // Mixed signed and unsigned 64-bit integers compare exactly in NumPy, not in their promoted float64.
    if ((is_signed_int(ta) && is_unsigned_int(tb) && PyArray_ITEMSIZE(b) == 8) ||
        (is_unsigned_int(ta) && is_signed_int(tb) && PyArray_ITEMSIZE(a) == 8))
        return nullptr;
    PyArrayObject* operands[2] = {a, b};
    rt::Ref common_descr(reinterpret_cast<PyObject*>(PyArray_ResultType(2, operands, 0, nullptr)));
    if (!common_descr) return nullptr;
    const int t = reinterpret_cast<PyArray_Descr*>(common_descr.get())->type_num;
    switch (t) {
        case NPY_BOOL: case NPY_INT8: case NPY_UINT8: case NPY_INT16: case NPY_UINT16: case NPY_INT32:
        case NPY_UINT32: case NPY_INT64: case NPY_UINT64: case NPY_FLOAT32: case NPY_FLOAT64:
            break;
        default:
            return nullptr;
    }
    *handled = true;
    rt::Ref x(PyArray_FROM_OTF(image, t, NPY_ARRAY_IN_ARRAY));
    rt::Ref y(x ? PyArray_FROM_OTF(ref, t, NPY_ARRAY_IN_ARRAY) : nullptr);
    if (!y) return nullptr;
    PyObject* out = PyArray_SimpleNew(ndim, PyArray_DIMS(a), NPY_BOOL);
    if (!out) return nullptr;
    const npy_intp rows = PyArray_DIM(a, ndim - 2), cols = PyArray_DIM(a, ndim - 1);
    const npy_intp plane = rows * cols;
    const npy_intp planes = plane ? PyArray_SIZE(a) / plane : 0;
    const auto row_offsets = window_offsets(rows, radius), col_offsets = window_offsets(cols, radius);
    const void* px = PyArray_DATA(reinterpret_cast<PyArrayObject*>(x.get()));
    const void* py = PyArray_DATA(reinterpret_cast<PyArrayObject*>(y.get()));
    auto* res = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
#define ORDANO_WINDOW(NPY, CT)                                                                                   \
    case NPY:                                                                                                    \
        window_ge(static_cast<const CT*>(px), static_cast<const CT*>(py), res, planes, rows, cols, row_offsets, \
                  col_offsets);                                                                                  \
        break;
    switch (t) {
        ORDANO_WINDOW(NPY_BOOL, npy_bool)
        ORDANO_WINDOW(NPY_INT8, int8_t)
        ORDANO_WINDOW(NPY_UINT8, uint8_t)
        ORDANO_WINDOW(NPY_INT16, int16_t)
        ORDANO_WINDOW(NPY_UINT16, uint16_t)
        ORDANO_WINDOW(NPY_INT32, int32_t)
        ORDANO_WINDOW(NPY_UINT32, uint32_t)
        ORDANO_WINDOW(NPY_INT64, int64_t)
        ORDANO_WINDOW(NPY_UINT64, uint64_t)
        ORDANO_WINDOW(NPY_FLOAT32, float)
        ORDANO_WINDOW(NPY_FLOAT64, double)
    }
#undef ORDANO_WINDOW
    return out;
}

}  // namespace ordano::sift
