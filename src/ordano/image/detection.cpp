// SIFT.detect: the driver of one detection, from the input image to the duplicate-free records.
#include "detection.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"
#include "pyramid.h"
#include "record_loops.h"
#include "stack_differences.h"
#include "state.h"
#include <numpy/arrayscalars.h>

namespace ordano::sift {
namespace {

using rt::Ref;

// sigmas[i] = ((k ** (i + 1) * sigma) ** 2 - (k ** i * sigma) ** 2) ** 0.5, settings read afresh.
PyObject* blur_schedule(PyObject* self) {
    // The loop runs over range(n_group + 3 - 1), so n_group + 2 sigmas come out; with n_group 3
    // the list has five entries, for i = 0 .. 4.
    Ref n_group(rt::attr(self, "n_group"));
    Ref three(PyLong_FromLong(3)), one(PyLong_FromLong(1)), two(PyLong_FromLong(2)), half(PyFloat_FromDouble(0.5));
    if (!n_group || !three || !one || !two || !half) return nullptr;
    Ref count(PyNumber_Add(n_group.get(), three.get()));
    if (count) count.reset(PyNumber_Subtract(count.get(), one.get()));
    Ref steps(count ? rt::call(state.builtin_range, {count.get()}) : nullptr);
    Ref it(steps ? PyObject_GetIter(steps.get()) : nullptr);
    Ref sigmas(it ? PyList_New(0) : nullptr);
    if (!sigmas) return nullptr;
    // (k ** exponent * sigma) ** 2
    auto scale_squared = [&](PyObject* exponent) -> PyObject* {
        // k and sigma are read from self on every call, twice per step, so each term uses the
        // attributes as they are at that moment rather than values captured once.
        Ref k(rt::attr(self, "k"));
        Ref power(k ? PyNumber_Power(k.get(), exponent, Py_None) : nullptr);
        Ref sigma(power ? rt::attr(self, "sigma") : nullptr);
        Ref scale(sigma ? PyNumber_Multiply(power.get(), sigma.get()) : nullptr);
        return scale ? PyNumber_Power(scale.get(), two.get(), Py_None) : nullptr;
    };
    // PyIter_Next yields null both at the end of the range and on error; the PyErr_Occurred check
    // after the loop tells the two apart.
    while (Ref i{PyIter_Next(it.get())}) {
        Ref next(PyNumber_Add(i.get(), one.get()));
        Ref outer(next ? scale_squared(next.get()) : nullptr);
        Ref inner(outer ? scale_squared(i.get()) : nullptr);
        Ref gap(inner ? PyNumber_Subtract(outer.get(), inner.get()) : nullptr);
        Ref sigma(gap ? PyNumber_Power(gap.get(), half.get(), Py_None) : nullptr);
        if (!sigma || PyList_Append(sigmas.get(), sigma.get()) < 0) return nullptr;
    }
    return PyErr_Occurred() ? nullptr : sigmas.release();
}

// n_layer = round(numpy.log2(min(shape)) - 1); 0, or -1 with an exception set.
int octave_count(PyObject* shape, long* n_layer) {
    // The smallest dimension goes through numpy.log2, then 1 is subtracted and the builtin round
    // is applied; for shape (480, 640), log2(480) ≈ 8.907, minus 1 gives 7.907, which rounds to 8.
    Ref smallest(rt::call(state.builtin_min, {shape}));
    Ref log2(smallest ? rt::global_attr("numpy", "log2") : nullptr);
    Ref octaves(log2 ? rt::call(log2.get(), {smallest.get()}) : nullptr);
    Ref one(PyLong_FromLong(1));
    if (!octaves || !one) return -1;
    octaves.reset(PyNumber_Subtract(octaves.get(), one.get()));
    if (octaves) octaves.reset(rt::call(state.builtin_round, {octaves.get()}));
    if (!octaves) return -1;
    *n_layer = PyLong_AsLong(octaves.get());
    // A count of -1 is a legitimate result for a tiny image, so it is reported as an error only
    // when an exception is pending.
    return *n_layer == -1 && PyErr_Occurred() ? -1 : 0;
}

// v·factor (or v / factor) for a numpy.float32 v and a small Python int factor, in float32 as NumPy
// computes it: 1 with *out set, 0 when v is anything else or NumPy would warn of an overflow.
int scaled_float32(PyObject* v, float factor, bool divide, Ref* out) {
    // The type test is exact, so subclasses, Python floats and other scalars always take the
    // Python operator in rescale_record.
    if (Py_TYPE(v) != &PyFloatArrType_Type) return 0;
    const float x = PyArrayScalar_VAL(v, Float);
    const float scaled = divide ? x / factor : x * factor;
    // A finite value that overflows returns 0 so the Python route runs and NumPy can raise its
    // overflow warning; NaN and infinite inputs stay native, since scaling them cannot overflow.
    if (std::isfinite(x) && !std::isfinite(scaled)) return 0;
    // Allocation failure is reported as -1, which the caller passes on without trying Python.
    out->reset(PyArrayScalar_New(Float));
    if (!*out) return -1;
    PyArrayScalar_ASSIGN(out->get(), Float, scaled);
    return 1;
}

// Brings one octave's record to input-image pixels and adds "layer_index".
int rescale_record(PyObject* self, PyObject* record, long layer) {
    PyObject *point_key = rt::interned("point"), *size_key = rt::interned("size"), *layer_key = rt::interned("layer_index");
    if (!point_key || !size_key || !layer_key) return -1;
    // The factor is 2 ** layer, so layer 3 scales point and size by 8.
    Ref factor(PyLong_FromLong(1L << layer)), two(PyLong_FromLong(2)), layer_obj(PyLong_FromLong(layer));
    if (!factor || !two || !layer_obj) return -1;
    // v op value: the float32 records of the keypoint stage natively, anything else through Python.
    auto apply = [](PyObject* v, binaryfunc op, PyObject* value, Ref* out) -> int {
        // The factor is narrowed to float for the native path, and the operator pointer alone
        // decides whether it multiplies or divides.
        const int native = scaled_float32(v, static_cast<float>(PyLong_AsLong(value)), op == PyNumber_TrueDivide, out);
        if (native != 0) return native;
        out->reset(op(v, value));
        return *out ? 1 : -1;
    };
    // record["point"] = (record["point"][0] op value, record["point"][1] op value)
    auto transform_point = [&](binaryfunc op, PyObject* value) -> int {
        Ref point(PyObject_GetItem(record, point_key));
        Ref x(point ? PySequence_GetItem(point.get(), 0) : nullptr), sx;
        if (!x || apply(x.get(), op, value, &sx) < 0) return -1;
        // The point is looked up again before its second element is read, matching the expression,
        // which indexes record["point"] twice.
        point.reset(PyObject_GetItem(record, point_key));
        Ref y(point ? PySequence_GetItem(point.get(), 1) : nullptr), sy;
        if (!y || apply(y.get(), op, value, &sy) < 0) return -1;
        Ref moved(PyTuple_Pack(2, sx.get(), sy.get()));
        return moved ? PyObject_SetItem(record, point_key, moved.get()) : -1;
    };
    auto transform_size = [&](binaryfunc op, PyObject* value) -> int {
        Ref size(PyObject_GetItem(record, size_key)), scaled;
        if (!size || apply(size.get(), op, value, &scaled) < 0) return -1;
        return PyObject_SetItem(record, size_key, scaled.get());
    };
    // Point and size are scaled up first, then layer_index is stored, then both are halved when
    // upsample is true; layer 2 of an upsampled image ends with a net factor of 4 / 2 = 2.
    if (transform_point(PyNumber_Multiply, factor.get()) < 0 || transform_size(PyNumber_Multiply, factor.get()) < 0 ||
        PyObject_SetItem(record, layer_key, layer_obj.get()) < 0)
        return -1;
    Ref upsample(rt::attr(self, "upsample"));
    const int halve = upsample ? PyObject_IsTrue(upsample.get()) : -1;
    // A value of 0 means upsample is false and the record is done; -1 carries an error from
    // reading or testing the attribute.
    if (halve <= 0) return halve;
    return transform_point(PyNumber_TrueDivide, two.get()) < 0 ? -1 : transform_size(PyNumber_TrueDivide, two.get());
}

// [dict(i) for i in set([tuple(i.items()) for i in keypoints])]
PyObject* distinct_records(PyObject* keypoints) {
    Ref tuples(PyList_New(0));
    if (!tuples) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keypoints); ++i) {
        if (check_signals_before(i) < 0) return nullptr;
        PyObject* record = PyList_GET_ITEM(keypoints, i);
        // Exact dicts use PyDict_Items directly; any other mapping goes through its own items()
        // method.
        Ref items(PyDict_CheckExact(record) ? PyDict_Items(record) : rt::call_method(record, "items", {}));
        Ref pairs(items ? PySequence_Tuple(items.get()) : nullptr);
        // Each record becomes a tuple of (key, value) pairs; an unhashable value later makes
        // PySet_Add fail and the whole call return null.
        if (!pairs || PyList_Append(tuples.get(), pairs.get()) < 0) return nullptr;
    }
    // Added one at a time in the list's order, as set(tuples) adds them, so that the set's table, and
    // with it the order of the records returned, is the one set(tuples) builds.
    Ref distinct(PySet_New(nullptr));
    if (!distinct) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tuples.get()); ++i) {
        if (check_signals_before(i) < 0 || PySet_Add(distinct.get(), PyList_GET_ITEM(tuples.get(), i)) < 0)
            return nullptr;
    }
    Ref it(PyObject_GetIter(distinct.get()));
    Ref result(it ? PyList_New(0) : nullptr);
    if (!result) return nullptr;
    // Records come out in the set's iteration order, and records whose pairs compare equal
    // collapse to one.
    while (Ref pairs{PyIter_Next(it.get())}) {
        if (check_signals_before(PyList_GET_SIZE(result.get())) < 0) return nullptr;
        Ref record(PyDict_New());
        // Each tuple of pairs is rebuilt into a fresh dict, so the returned records are new
        // objects, not the ones passed in.
        if (!record || PyDict_MergeFromSeq2(record.get(), pairs.get(), 1) < 0 ||
            PyList_Append(result.get(), record.get()) < 0)
            return nullptr;
    }
    return PyErr_Occurred() ? nullptr : result.release();
}

}  // namespace

PyObject* detect_body(PyObject* const* args) {
    const rt::Args<detect_params> arg(args);
    PyObject *self = arg.get<"self">(), *input = arg.get<"image">(), *return_desc = arg.get<"return_desc">();
    const bool native = libraries_are_ours();
    const rt::BlockCache::Call call(state.pyramid_memory);  // bounds the cache by this call's arrays too
    Ref array(rt::global_attr("numpy", "array"));
    Ref float32(array ? rt::global_attr("numpy", "float32") : nullptr);
    Ref image(float32 ? rt::call(array.get(), {input}, {{"dtype", float32.get()}}) : nullptr);
    if (!image) return nullptr;
    Ref upsample(rt::attr(self, "upsample"));
    // A failed attribute read or truth test leaves -1 here, and the call returns null.
    const int doubled = upsample ? PyObject_IsTrue(upsample.get()) : -1;
    if (doubled < 0) return nullptr;
    // On the native route the enlargement is written straight into the first octave's stack, later.
    const bool enlarge_later = doubled && enlarges_later(image.get(), native);
    if (doubled && !enlarge_later) {
        image.reset(enlarge(image.get(), native));
        if (!image) return nullptr;
    }
    // When enlargement is postponed the image still has its input size, so the shape used for the
    // octave count is the enlarged one.
    Ref shape(enlarge_later ? enlarged_shape(image.get()) : rt::attr(image.get(), "shape"));
    long n_layer = 0;
    // The octave count is computed before check_n_group, which receives both it and whether
    // enlargement is postponed.
    if (!shape || octave_count(shape.get(), &n_layer) < 0 ||
        check_n_group(self, image.get(), enlarge_later, n_layer) < 0)
        return nullptr;
    Ref sigmas(blur_schedule(self));
    std::vector<Ref> finite;
    // The image is moved into build_pyramids, which also fills `finite`; that vector is then
    // handed to FiniteStacks.
    if (!sigmas || build_pyramids(self, std::move(image), enlarge_later, sigmas.get(), n_layer, native, &finite) < 0)
        return nullptr;
    const FiniteStacks known_finite(std::move(finite));
    // The count is clamped only after the pyramids are built, so a negative count runs no extreme
    // or keypoint stage.
    n_layer = std::max(n_layer, 0L);

    std::vector<std::pair<long, Ref>> extremes;
    // The extreme stage runs for every layer before any keypoint stage, and layers with no
    // candidates are not kept.
    for (long layer = 0; layer < n_layer; ++layer) {
        if (PyErr_CheckSignals() < 0) return nullptr;  // Ctrl-C between the stages
        Ref index(PyLong_FromLong(layer));
        Ref found(index ? rt::call_method(self, "extreme", {index.get()}) : nullptr);
        if (!found) return nullptr;
        const Py_ssize_t n = PyObject_Length(found.get());
        if (n < 0) return nullptr;
        if (n > 0) extremes.emplace_back(layer, std::move(found));
    }
    Ref keypoints(PyList_New(0));
    if (!keypoints) return nullptr;
    for (auto& [layer, found] : extremes) {
        if (PyErr_CheckSignals() < 0) return nullptr;
        Ref index(PyLong_FromLong(layer));
        Ref records(index ? rt::call_method(self, "keypoint", {index.get(), found.get()}) : nullptr);
        Ref it(records ? PyObject_GetIter(records.get()) : nullptr);
        if (!it) return nullptr;
        // Each record from the keypoint stage is rescaled to input-image pixels as it is appended,
        // keeping layers in ascending order.
        while (Ref record{PyIter_Next(it.get())}) {
            if (check_signals_before(PyList_GET_SIZE(keypoints.get())) < 0 ||
                rescale_record(self, record.get(), layer) < 0 || PyList_Append(keypoints.get(), record.get()) < 0)
                return nullptr;
        }
        // The record loop also ends on null, so a pending exception is checked to separate failure
        // from exhaustion.
        if (PyErr_Occurred()) return nullptr;
    }
    // Duplicates are removed before descriptors are computed, so desc sees each distinct record
    // once.
    keypoints.reset(distinct_records(keypoints.get()));
    if (!keypoints) return nullptr;
    const int with_desc = PyObject_IsTrue(return_desc);
    if (with_desc < 0) return nullptr;
    if (with_desc) {
        if (PyErr_CheckSignals() < 0) return nullptr;
        Ref descs(rt::call_method(self, "desc", {keypoints.get()}));
        Ref rows(descs ? PyObject_GetIter(descs.get()) : nullptr);
        if (!rows) return nullptr;
        PyObject* const desc_key = rt::interned("desc");
        if (!desc_key) return nullptr;
        // Rows are paired with records by position: if desc yields fewer rows, the remaining
        // records get no "desc" key, and extra rows are ignored.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keypoints.get()); ++i) {
            Ref row(PyIter_Next(rows.get()));
            if (!row) break;
            if (PyObject_SetItem(PyList_GET_ITEM(keypoints.get(), i), desc_key, row.get()) < 0) return nullptr;
        }
        // A null from PyIter_Next breaks the loop either way, so this check turns an iterator
        // error into a failed call.
        if (PyErr_Occurred()) return nullptr;
    }
    return keypoints.release();
}

}  // namespace ordano::sift
