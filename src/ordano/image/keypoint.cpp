// SIFT.keypoint: the settings and the octave's stacks handed to refinement and orientation, and the
// keypoint records made of what they find.
#include "keypoint.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "native_work.h"
#include "ordano/runtime/float_errors.h"
#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"
#include "orientation.h"
#include "stack_differences.h"
#include "state.h"
#include "unsolvable_fit.h"
#include <numpy/arrayscalars.h>

namespace ordano::sift {
namespace {

using rt::Ref;

// How many rounds `round < n_attempt` allows.
int round_limit(PyObject* n_attempt, long long* rounds) {
    // Converts n_attempt to a round count. An int is clamped below at 0, and one too large for
    // long long gives LLONG_MAX (or 0 when hugely negative). Any other object is read through
    // PyFloat_AsDouble and rounded up, because `round < n_attempt` with 2.5 admits rounds 0, 1 and
    // 2, that is ceil(2.5) = 3. NaN and non-positive values give 0, and values from 9.2e18 up give
    // LLONG_MAX so the conversion to long long never overflows.
    if (PyLong_Check(n_attempt)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(n_attempt, &overflow);
        // A result of -1 is a valid value; only -1 together with a pending exception means the
        // conversion failed.
        if (v == -1 && PyErr_Occurred()) return -1;
        *rounds = overflow > 0 ? LLONG_MAX : overflow < 0 ? 0 : std::max(v, 0LL);
        return 0;
    }
    const double v = PyFloat_AsDouble(n_attempt);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    *rounds = !(v > 0) ? 0 : v >= 9.2e18 ? LLONG_MAX : static_cast<long long>(std::ceil(v));
    return 0;
}

// Reads every refinement setting while the GIL is held, so that refine can later run without it.
// Each failure returns -1 with the Python exception left set.
int refine_settings(PyObject* self, RefineSettings* st) {
    Ref n_attempt(rt::attr(self, "n_attempt"));
    if (!n_attempt || round_limit(n_attempt.get(), &st->rounds) < 0) return -1;
    Ref threshold(rt::attr(self, "threshold"));
    if (!threshold) return -1;
    const double t = PyFloat_AsDouble(threshold.get());
    // eigenvalue_rate is fetched only when threshold converted cleanly, so that a failing
    // threshold stays the exception reported.
    Ref rate(t == -1.0 && PyErr_Occurred() ? nullptr : rt::attr(self, "eigenvalue_rate"));
    if (!rate) return -1;
    const double e = PyFloat_AsDouble(rate.get());
    if (e == -1.0 && PyErr_Occurred()) return -1;
    st->threshold = static_cast<float>(t);
    st->edge_rate = static_cast<float>(e);
    // Computed in double and then narrowed: an eigenvalue_rate of 10 gives (10 + 1)^2 = 121.
    st->edge_limit = static_cast<float>(std::pow(e + 1.0, 2.0));
    Ref n_group(rt::attr(self, "n_group"));
    if (!n_group || rt::as_clamped_index(n_group.get(), kWidestExtent, &st->n_group) < 0) return -1;
    Ref border(rt::attr(self, "border_width"));
    return border ? rt::as_clamped_index(border.get(), kWidestExtent, &st->border) : -1;
}

// Fetches one attribute, converts it through a double and narrows it to float32; returns -1 with
// the exception set on failure.
int float_setting(PyObject* self, const char* name, float* out) {
    Ref value(rt::attr(self, name));
    if (!value) return -1;
    const double v = PyFloat_AsDouble(value.get());
    if (v == -1.0 && PyErr_Occurred()) return -1;
    *out = static_cast<float>(v);
    return 0;
}

// n_bin is round(2 * numpy.pi / angle_bin_size), evaluated with Python objects through the builtin
// round held in state. For a bin size of pi/18 this gives round(36.0) = 36.
int orientation_settings(PyObject* self, OrientationSettings* st) {
    if (float_setting(self, "sigma", &st->sigma) < 0 || float_setting(self, "k", &st->k) < 0 ||
        float_setting(self, "sigma_multiple", &st->sigma_multiple) < 0 ||
        float_setting(self, "scale_rate", &st->scale_rate) < 0)
        return -1;
    Ref bin_size(rt::attr(self, "angle_bin_size"));
    Ref two(PyLong_FromLong(2));
    Ref pi(rt::global_attr("numpy", "pi"));
    if (!bin_size || !two || !pi) return -1;
    // The number protocol is used here, so angle_bin_size may be any object that supports true
    // division by it.
    Ref turn(PyNumber_Multiply(two.get(), pi.get()));
    Ref bins(turn ? PyNumber_TrueDivide(turn.get(), bin_size.get()) : nullptr);
    Ref n_bin(bins ? rt::call(state.builtin_round, {bins.get()}) : nullptr);
    if (!n_bin) return -1;
    st->n_bin = PyLong_AsLongLong(n_bin.get());
    if (st->n_bin == -1 && PyErr_Occurred()) return -1;
    // A zero or negative bin count would leave an empty histogram. This raises the same ValueError
    // that NumPy's max raises on an empty array.
    if (st->n_bin <= 0) {
        PyErr_SetString(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
        return -1;
    }
    const double width = PyFloat_AsDouble(bin_size.get());
    if (width == -1.0 && PyErr_Occurred()) return -1;
    st->angle_bin_size = static_cast<float>(width);
    return float_setting(self, "peak_rate", &st->peak_rate);
}

// Returns a new numpy.float32 scalar, or nullptr with the exception from the allocation.
PyObject* float32_scalar(float v) {
    PyObject* s = PyArrayScalar_New(Float);
    if (s) PyArrayScalar_ASSIGN(s, Float, v);
    return s;
}

PyObject* int16_scalar(int16_t v) {
    PyObject* s = PyArrayScalar_New(Short);
    if (s) PyArrayScalar_ASSIGN(s, Short, v);
    return s;
}

// A float32 vector of the given values, as a new one-dimensional array.
PyObject* float32_vector(const std::vector<float>& values) {
    // An empty vector gives a valid array of length 0.
    npy_intp n = static_cast<npy_intp>(values.size());
    PyObject* array = PyArray_SimpleNew(1, &n, NPY_FLOAT32);
    if (array)
        std::copy(values.begin(), values.end(), static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

// The directions of the gradients the draft left open, by one call of the module's numpy.arctan2 on
// all of them: the bins then follow the arctan2 the NumPy formulation calls, whichever
// implementation this machine's NumPy has. Owned by `owner`.
int measure_directions(const OrientationDraft& draft, Ref* owner, const float** directions) {
    // Each step runs only when the previous one succeeded, so the first failure's exception is the
    // one returned.
    Ref arctan2(rt::global_attr("numpy", "arctan2"));
    Ref d_row(arctan2 ? float32_vector(draft.d_row) : nullptr);
    Ref d_col(d_row ? float32_vector(draft.d_col) : nullptr);
    Ref result(d_col ? rt::call(arctan2.get(), {d_row.get(), d_col.get()}) : nullptr);
    if (!result) return -1;
    // Forces the result to contiguous float32. owner then keeps the buffer that *directions points
    // into alive for the caller.
    owner->reset(PyArray_FROM_OTF(result.get(), NPY_FLOAT32, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!*owner) return -1;
    auto* array = reinterpret_cast<PyArrayObject*>(owner->get());
    // Guards the caller, which reads one direction per gradient in draft.d_row.
    if (PyArray_SIZE(array) != static_cast<npy_intp>(draft.d_row.size())) {
        PyErr_SetString(PyExc_ValueError, "numpy.arctan2 gave a result of another size than its arguments");
        return -1;
    }
    *directions = static_cast<const float*>(PyArray_DATA(array));
    return 0;
}

// {"point": (x, y), "size", "angle", "func_value", "image_index"} in octave pixels.
PyObject* keypoint_record(const Oriented& o) {
    PyObject* const keys[] = {rt::interned("point"), rt::interned("size"), rt::interned("angle"), rt::interned("func_value"),
                              rt::interned("image_index")};
    for (PyObject* key : keys)
        if (!key) return nullptr;
    const Extremum& e = *o.extremum;
    // position holds (image index, row, col). The point is therefore (col + bias, row + bias): x
    // before y.
    Ref x(float32_scalar(static_cast<float>(e.position[2]) + e.bias[2]));
    Ref y(x ? float32_scalar(static_cast<float>(e.position[1]) + e.bias[1]) : nullptr);
    Ref point(y ? PyTuple_Pack(2, x.get(), y.get()) : nullptr);
    Ref size(point ? float32_scalar(o.size) : nullptr), angle(size ? float32_scalar(o.angle) : nullptr);
    Ref func(angle ? float32_scalar(e.func_value) : nullptr);
    Ref index(func ? int16_scalar(e.position[0]) : nullptr);
    Ref record(index ? PyDict_New() : nullptr);
    if (!record) return nullptr;
    PyObject* const values[] = {point.get(), size.get(), angle.get(), func.get(), index.get()};
    // On a failed insert, the Refs release the partly filled dict and every value.
    for (int i = 0; i < 5; ++i)
        if (PyDict_SetItem(record.get(), keys[i], values[i]) < 0) return nullptr;
    return record.release();
}

// numpy.array(candidates, dtype=numpy.int16) for the list extreme returns (triples of Python ints
// and intp scalars, all within int16): written directly; nullptr without an exception otherwise.
PyObject* candidates_as_int16(PyObject* candidates) {
    // An empty list is declined too. numpy.array([], dtype=int16) then has one dimension, and the
    // caller's check raises its IndexError.
    if (!PyList_CheckExact(candidates) || PyList_GET_SIZE(candidates) == 0) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(candidates);
    npy_intp dims[2] = {n, 3};
    Ref array(PyArray_EMPTY(2, dims, NPY_INT16, 0));
    if (!array) return nullptr;
    auto* out = static_cast<int16_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* triple = PyList_GET_ITEM(candidates, i);
        if (!PyTuple_CheckExact(triple) || PyTuple_GET_SIZE(triple) != 3) return nullptr;
        for (int j = 0; j < 3; ++j) {
            PyObject* v = PyTuple_GET_ITEM(triple, j);
            long long value;
            if (PyLong_CheckExact(v)) {
                int overflow = 0;
                value = PyLong_AsLongLongAndOverflow(v, &overflow);
                // A value beyond long long is declined without an exception, leaving numpy.array
                // to raise its own error.
                if (overflow) return nullptr;
            } else if (Py_IS_TYPE(v, &PyLongArrType_Type)) {
                // NumPy's long scalar type, read directly from its stored value.
                value = PyArrayScalar_VAL(v, Long);
            } else {
                return nullptr;
            }
            // Out-of-range values are declined rather than wrapped, so the numpy.array path
            // decides what happens to them.
            if (value < INT16_MIN || value > INT16_MAX) return nullptr;
            out[3 * i + j] = static_cast<int16_t>(value);
        }
    }
    return array.release();
}

}  // namespace

// Runs refinement and orientation in native code on the octave chosen by layer_index. Settings and
// arrays are gathered while the GIL is held. refine, draft_orientations and finish_orientations
// run without it. numpy.arctan2 and the float-error reports run between them with the GIL. The
// result is a list of keypoint records.
PyObject* keypoint_body(PyObject* const* args) {
    const rt::Args<keypoint_params> arg(args);
    PyObject *self = arg.get<"self">(), *layer_index = arg.get<"layer_index">(),
             *extreme_index = arg.get<"extreme_index">();
    Ref stacks(rt::attr(self, "dog_images"));
    Ref dog_image(stacks ? PyObject_GetItem(stacks.get(), layer_index) : nullptr);
    if (!dog_image) return nullptr;
    Ref dog_owner;
    OctaveStack dog;
    if (load_stack(dog_image.get(), &dog_owner, &dog, "the octave's difference stack") < 0) return nullptr;
    // Stacks with a side of 32768 pixels or more are rejected before any candidate is read.
    if (dog.rows >= 32768 || dog.cols >= 32768) {
        PyErr_Format(PyExc_ValueError,
                     "octave images must be smaller than 32768 pixels per side for int16 positions, not %zd x %zd",
                     dog.rows, dog.cols);
        return nullptr;
    }
    Ref array(rt::global_attr("numpy", "array"));
    Ref int16(array ? rt::global_attr("numpy", "int16") : nullptr);
    if (!int16) return nullptr;
    Ref candidates;
    // The direct int16 writer is used only when numpy.array and numpy.int16 are still the objects
    // recorded in state. A replaced attribute goes through the real call instead.
    if (array.get() == state.libraries.array && int16.get() == reinterpret_cast<PyObject*>(&PyShortArrType_Type))
        candidates.reset(candidates_as_int16(extreme_index));
    // nullptr with no exception means the direct writer declined, so numpy.array is tried. nullptr
    // with an exception is a real failure.
    if (!candidates) {
        if (PyErr_Occurred()) return nullptr;
        candidates.reset(rt::call(array.get(), {extreme_index}, {{"dtype", int16.get()}}));
        if (!candidates) return nullptr;
    }
    auto* index = reinterpret_cast<PyArrayObject*>(candidates.get());
    if (!PyArray_Check(candidates.get()) || PyArray_NDIM(index) != 2 || PyArray_DIM(index, 1) != 3 ||
        PyArray_TYPE(index) != NPY_INT16) {
        // Arrays with fewer than two dimensions get the IndexError NumPy gives when indexing three
        // axes of them.
        if (PyArray_Check(candidates.get()) && PyArray_NDIM(index) < 2)
            PyErr_Format(PyExc_IndexError, "too many indices for array: array is %d-dimensional, but 3 were indexed",
                         PyArray_NDIM(index));
        else
            PyErr_SetString(PyExc_ValueError, "extreme_index must hold (image_index, row, col) triples");
        return nullptr;
    }
    // A contiguous copy lets the triples be read as count × 3 packed int16 values. count comes
    // from the checked array, whose shape the copy shares.
    Ref contiguous(PyArray_FROM_OTF(candidates.get(), NPY_INT16, NPY_ARRAY_IN_ARRAY));
    if (!contiguous) return nullptr;
    RefineSettings refine_st;
    if (refine_settings(self, &refine_st) < 0) return nullptr;
    const auto* triples = static_cast<const int16_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(contiguous.get())));
    const npy_intp count = PyArray_DIM(index, 0);
    Refinement refined;
    // refine runs with the GIL released and therefore uses only the settings and buffers gathered
    // above. A false return from without_gil is reported as MemoryError.
    if (!without_gil([&] { refined = refine(dog, triples, count, refine_st); })) return PyErr_NoMemory();
    // A round whose fit could not be solved raises through fail_unsolvable_round. The comma
    // expression then returns nullptr.
    if (refined.failed_round >= 0) return fail_unsolvable_round(dog, refined.unsolvable), nullptr;
    const std::vector<Extremum>& extrema = refined.extrema;
    // No surviving extrema gives an empty list, without loading the Gaussian stack.
    if (extrema.empty()) return PyList_New(0);

    Ref pyramids(rt::attr(self, "gaussian_images"));
    Ref gaussian_image(pyramids ? PyObject_GetItem(pyramids.get(), layer_index) : nullptr);
    if (!gaussian_image) return nullptr;
    Ref gaussian_owner;
    OctaveStack gaussian;
    if (load_stack(gaussian_image.get(), &gaussian_owner, &gaussian, "the octave's Gaussian stack") < 0)
        return nullptr;
    // The Gaussian stack must match the difference stack in rows and columns and be at most one
    // image shallower.
    if (gaussian.rows != dog.rows || gaussian.cols != dog.cols || gaussian.depth < dog.depth - 1) {
        PyErr_SetString(PyExc_ValueError, "the octave's Gaussian and difference stacks do not match in shape");
        return nullptr;
    }
    if (report_gradient_errors(gaussian_image.get(), gaussian) < 0) return nullptr;
    OrientationSettings orient_st;
    if (orientation_settings(self, &orient_st) < 0) return nullptr;
    OrientationDraft draft;
    if (!without_gil([&] { draft = draft_orientations(gaussian, extrema, orient_st); })) return PyErr_NoMemory();
    Ref measured;
    const float* directions = nullptr;
    // numpy.arctan2 is called only when the draft left gradients open. Otherwise directions stays
    // null and is never read.
    if (!draft.d_row.empty() && measure_directions(draft, &measured, &directions) < 0) return nullptr;
    // Reports one invalid-operation "multiply" condition per case counted by infinite_times_zero.
    // Returns as soon as a report raises.
    for (size_t n = draft.d_row.empty() ? 0 : infinite_times_zero(draft, directions, orient_st); n > 0; --n)
        if (rt::report_float_errors("multiply", rt::kInvalid) < 0) return nullptr;
    std::vector<Oriented> oriented;
    // directions points into `measured`, which stays alive until this function returns.
    if (!without_gil([&] { oriented = finish_orientations(draft, directions, orient_st); })) return PyErr_NoMemory();
    Ref keypoints(PyList_New(static_cast<Py_ssize_t>(oriented.size())));
    if (!keypoints) return nullptr;
    for (size_t i = 0; i < oriented.size(); ++i) {
        PyObject* record = keypoint_record(oriented[i]);
        if (!record) return nullptr;
        // The list takes over the record's reference. If a later record fails, the list Ref frees
        // the records already stored.
        PyList_SET_ITEM(keypoints.get(), static_cast<Py_ssize_t>(i), record);
    }
    return keypoints.release();
}

}  // namespace ordano::sift
