// Candidate extrema: the native scan of an octave's difference images and the window test behind is_extreme.
#include "extrema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ordano/runtime/dispatch.h"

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

namespace {

// The largest float not above x (NaN for NaN); doubles beyond the float range are not converted,
// as that conversion is undefined.
float float_at_most(double x) {
    constexpr float widest = std::numeric_limits<float>::max();
    if (x >= INFINITY) return INFINITY;
    if (x >= widest) return widest;
    if (x < -widest) return -INFINITY;
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -INFINITY);
    return f;
}

// The contrast cut as a float bound: for every float v (NaN included), v > above exactly when
// double(v) > cut_max, and v < below exactly when -double(v) > cut_min.
struct FloatCuts {
    float above, below;
    FloatCuts(double cut_max, double cut_min) : above(float_at_most(cut_max)), below(-float_at_most(cut_min)) {}
};

// The nine rows around row r of the centre, lower and upper images, in the order they are
// compared: each image's own row, the row above and the row below, cyclically.
struct Neighbourhood {
    const float* lines[9];
    Neighbourhood(const OctaveStack& dog, npy_intp centre, npy_intp r) {
        const npy_intp R = dog.rows;
        const npy_intp wr[3] = {r, r == 0 ? R - 1 : r - 1, r + 1 == R ? 0 : r + 1};
        const npy_intp order[3] = {centre, centre - 1, centre + 1};  // the centre's own neighbours rule out most
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) lines[3 * i + j] = dog.row(order[i], wr[j]);
    }
};

// Whether pixel c of row r, which passed the cut, dominates all 27 values of its cyclic windows.
bool dominates_at(const Neighbourhood& n, npy_intp c, npy_intp C, bool high, bool low) {
    const float v = n.lines[0][c];
    const npy_intp wc[3] = {c + 1 == C ? 0 : c + 1, c == 0 ? C - 1 : c - 1, c};
    auto all = [&](auto beyond) {
        for (const float* line : n.lines)
            if (!beyond(v, line[wc[0]]) || !beyond(v, line[wc[1]]) || !beyond(v, line[wc[2]])) return false;
        return true;
    };
    return (high && all([](float a, float b) { return a >= b; })) || (low && all([](float a, float b) { return a <= b; }));
}

void scan_columns(const Neighbourhood& n, npy_intp r, npy_intp begin, npy_intp end, npy_intp C, FloatCuts cuts,
                  std::vector<std::pair<npy_intp, npy_intp>>* found) {
    for (npy_intp c = begin; c < end; ++c) {
        const float v = n.lines[0][c];
        const bool high = v > cuts.above, low = v < cuts.below;
        if ((high || low) && dominates_at(n, c, C, high, low)) found->emplace_back(r, c);
    }
}

#if ORDANO_X86
// scan_columns eight columns at a time, from `begin` (at least 1) while the windows stay inside
// columns 0 .. `end` (at most C - 1); returns the first column not scanned. Images have `rows`
// rows of `stride` floats.
ORDANO_AVX2 npy_intp scan_columns_avx2(const Neighbourhood& n, npy_intp r, npy_intp begin, npy_intp end,
                                       npy_intp rows, npy_intp stride, FloatCuts cuts,
                                       std::vector<std::pair<npy_intp, npy_intp>>* found) {
    const __m256 above = _mm256_set1_ps(cuts.above), below = _mm256_set1_ps(cuts.below);
    npy_intp c = begin;
    // The lower and upper images are read only where the centre image leaves candidates, too
    // sparsely for the processor to foresee: their rows a few ahead are requested as the scan goes.
    constexpr npy_intp kRowsAhead = 4;
    const bool ahead = r + kRowsAhead < rows;
    const float* lower_ahead = ahead ? n.lines[3] + kRowsAhead * stride : nullptr;
    const float* upper_ahead = ahead ? n.lines[6] + kRowsAhead * stride : nullptr;
    for (; c + 8 <= end; c += 8) {
        const __m256 v = _mm256_loadu_ps(n.lines[0] + c);
        __m256 high = _mm256_cmp_ps(v, above, _CMP_GT_OQ), low = _mm256_cmp_ps(v, below, _CMP_LT_OQ);
        if (_mm256_movemask_ps(_mm256_or_ps(high, low)) == 0) continue;
        if (ahead) {
            _mm_prefetch(reinterpret_cast<const char*>(lower_ahead + c), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(upper_ahead + c), _MM_HINT_T0);
        }
        // Ordered comparisons: a NaN anywhere in a window fails it, as in the scalar test. One image
        // at a time, with no branch inside: most pixels fail within the centre image already.
        for (int image = 0; image < 3 && _mm256_movemask_ps(_mm256_or_ps(high, low)) != 0; ++image) {
            for (const float* line : {n.lines[3 * image], n.lines[3 * image + 1], n.lines[3 * image + 2]}) {
                for (const float* p : {line + c + 1, line + c - 1, line + c}) {
                    const __m256 w = _mm256_loadu_ps(p);
                    high = _mm256_and_ps(high, _mm256_cmp_ps(v, w, _CMP_GE_OQ));
                    low = _mm256_and_ps(low, _mm256_cmp_ps(v, w, _CMP_LE_OQ));
                }
            }
        }
        for (unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(high, low))); bits != 0;
             bits &= bits - 1)
            found->emplace_back(r, c + __builtin_ctz(bits));
    }
    return c;
}
#endif

}  // namespace

void scan_extrema(const OctaveStack& dog, npy_intp centre, double cut_max, double cut_min, Span rows, Span cols,
                  std::vector<std::pair<npy_intp, npy_intp>>* found) {
    const npy_intp C = dog.cols;
    const FloatCuts cuts(cut_max, cut_min);
    for (npy_intp r = rows.begin; r < rows.end; ++r) {
        const Neighbourhood n(dog, centre, r);
        npy_intp c = cols.begin;
#if ORDANO_X86
        // Columns 0 and C - 1, whose windows wrap, stay with the scalar scan.
        const npy_intp inner_begin = std::max<npy_intp>(cols.begin, 1), inner_end = std::min(cols.end, C - 1);
        if (rt::isa() >= rt::Isa::avx2 && inner_end - inner_begin >= 8) {
            scan_columns(n, r, c, inner_begin, C, cuts, found);
            c = scan_columns_avx2(n, r, inner_begin, inner_end, dog.rows, C, cuts, found);
        }
#endif
        scan_columns(n, r, c, cols.end, C, cuts, found);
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
