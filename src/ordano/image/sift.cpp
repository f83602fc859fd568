// ordano.image.sift: SIFT keypoints of grey images. The module body, the settings object, the
// scale space that drives the candidate, refinement and descriptor stages, and is_extreme.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <vector>

#include "demonstration.h"
#include "descriptor.h"
#include "extrema.h"
#include "orientation.h"
#include "ordano/runtime/numpy.h"
#include <numpy/arrayscalars.h>
#include "ordano/runtime/runtime.h"

namespace ordano::sift {
namespace {

using rt::Ref;

// Builtins bound once, when the module loads.
PyObject* builtin_min = nullptr;
PyObject* builtin_round = nullptr;
PyObject* builtin_range = nullptr;
// The module's own is_extreme: while the global still names it, SIFT.extreme scans natively.
PyObject* own_is_extreme = nullptr;

PyObject* attr(PyObject* obj, const char* name) { return PyObject_GetAttrString(obj, name); }

// global.name, with the global read now.
PyObject* global_attr(const char* global, const char* name) {
    Ref module(rt::global(global));
    return module ? attr(module.get(), name) : nullptr;
}

// callable(*args, **{name: value}) for a single keyword.
PyObject* call_kw(PyObject* callable, std::initializer_list<PyObject*> args, const char* keyword, PyObject* value) {
    std::vector<PyObject*> stack(args);
    stack.push_back(value);
    Ref names(Py_BuildValue("(s)", keyword));
    if (!names) return nullptr;
    return PyObject_Vectorcall(callable, stack.data(), args.size(), names.get());
}

// Clamps an index-like object to a C range wide enough for any array extent.
int as_extent(PyObject* obj, long long* out) {
    Ref index(PyNumber_Index(obj));
    if (!index) return -1;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    constexpr long long kFar = 1LL << 40;
    *out = overflow > 0 ? kFar : overflow < 0 ? -kFar : std::clamp(v, -kFar, kFar);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// SIFT.__init__

PyObject* init_body(PyObject* const* a) {
    PyObject* self = a[0];
    if (PyObject_SetAttrString(self, "sigma", a[1]) < 0 || PyObject_SetAttrString(self, "sigma_multiple", a[2]) < 0 ||
        PyObject_SetAttrString(self, "n_group", a[3]) < 0 || PyObject_SetAttrString(self, "upsample", a[4]) < 0)
        return nullptr;
    Ref n_group(attr(self, "n_group"));
    Ref one(PyFloat_FromDouble(1.0)), two(PyLong_FromLong(2));
    if (!n_group || !one || !two) return nullptr;
    Ref exponent(PyNumber_TrueDivide(one.get(), n_group.get()));
    if (!exponent) return nullptr;
    Ref k(PyNumber_Power(two.get(), exponent.get(), Py_None));
    if (!k || PyObject_SetAttrString(self, "k", k.get()) < 0) return nullptr;
    n_group.reset(attr(self, "n_group"));
    if (!n_group) return nullptr;
    Ref threshold(PyNumber_TrueDivide(a[5], n_group.get()));
    if (!threshold || PyObject_SetAttrString(self, "threshold", threshold.get()) < 0) return nullptr;
    static const std::pair<const char*, int> rest[] = {
        {"border_width", 6}, {"n_attempt", 7}, {"angle_bin_size", 8}, {"eigenvalue_rate", 9},
        {"scale_rate", 10}, {"peak_rate", 11}, {"desc_bin_size", 12}, {"window_size", 13},
        {"max_value", 14}, {"eps", 15}};
    for (const auto& [name, i] : rest)
        if (PyObject_SetAttrString(self, name, a[i]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// is_extreme

// The whole-array formulation, for inputs the native window test does not cover (other dtypes,
// array subclasses, shapes that only broadcast, negative radii).
PyObject* is_extreme_by_rolls(PyObject* image, PyObject* ref, PyObject* radius) {
    Ref ones_like(global_attr("numpy", "ones_like"));
    if (!ones_like) return nullptr;
    Ref ones(rt::call(ones_like.get(), {image}));
    if (!ones) return nullptr;
    Ref result(PyObject_CallMethod(ones.get(), "astype", "O", reinterpret_cast<PyObject*>(&PyBool_Type)));
    if (!result) return nullptr;
    Ref low(PyNumber_Negative(radius));
    Ref one(PyLong_FromLong(1));
    if (!low || !one) return nullptr;
    Ref high(PyNumber_Add(radius, one.get()));
    if (!high) return nullptr;
    Ref shifts(rt::call(builtin_range, {low.get(), high.get()}));
    if (!shifts) return nullptr;
    Ref axes(Py_BuildValue("(ii)", -2, -1));
    if (!axes) return nullptr;
    Ref outer(PyObject_GetIter(shifts.get()));
    if (!outer) return nullptr;
    while (Ref i{PyIter_Next(outer.get())}) {
        Ref inner(PyObject_GetIter(shifts.get()));
        if (!inner) return nullptr;
        while (Ref j{PyIter_Next(inner.get())}) {
            Ref roll(global_attr("numpy", "roll"));
            Ref shift(PyTuple_Pack(2, i.get(), j.get()));
            if (!roll || !shift) return nullptr;
            Ref rolled(call_kw(roll.get(), {ref, shift.get()}, "axis", axes.get()));
            if (!rolled) return nullptr;
            Ref ge(PyObject_RichCompare(image, rolled.get(), Py_GE));
            if (!ge) return nullptr;
            result.reset(PyNumber_And(result.get(), ge.get()));
            if (!result) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

PyObject* is_extreme_body(PyObject* const* a) {
    PyObject* image = a[0];
    PyObject* ref = a[1];
    PyObject* radius = a[2];
    if (ref == Py_None) {
        ref = image;
    } else if (rt::assertions_enabled()) {
        Ref ref_shape(attr(ref, "shape"));
        if (!ref_shape) return nullptr;
        Ref image_shape(attr(image, "shape"));
        if (!image_shape) return nullptr;
        const int same = PyObject_RichCompareBool(ref_shape.get(), image_shape.get(), Py_EQ);
        if (same < 0 || rt::check_assert(same) < 0) return nullptr;
    }
    int overflow = 0;
    const long long r = PyLong_AsLongLongAndOverflow(radius, &overflow);
    if (r == -1 && PyErr_Occurred()) return nullptr;
    bool handled = false;
    PyObject* result = window_test(image, ref, overflow > 0 ? LLONG_MAX : overflow < 0 ? -1 : r, &handled);
    if (handled || result) return result;
    return is_extreme_by_rolls(image, ref, radius);
}

// ---------------------------------------------------------------------------------------------
// SIFT.extreme

// numpy.floor(0.5 * self.threshold * 255), the contrast cut in grey levels.
PyObject* contrast_cut(PyObject* self) {
    Ref threshold(attr(self, "threshold"));
    Ref half(PyFloat_FromDouble(0.5)), grey(PyLong_FromLong(255));
    if (!threshold || !half || !grey) return nullptr;
    Ref scaled(PyNumber_Multiply(half.get(), threshold.get()));
    if (!scaled) return nullptr;
    scaled.reset(PyNumber_Multiply(scaled.get(), grey.get()));
    Ref floor(scaled ? global_attr("numpy", "floor") : nullptr);
    return floor ? rt::call(floor.get(), {scaled.get()}) : nullptr;
}

// Appends (image_index, row, col) for every position of one candidate map, row-major.
int append_candidates(PyObject* extremes, long image_index, const std::vector<std::pair<npy_intp, npy_intp>>& found) {
    static PyArray_Descr* intp = PyArray_DescrFromType(NPY_INTP);
    Ref index(PyLong_FromLong(image_index));
    if (!index) return -1;
    for (const auto& [row, col] : found) {
        PyObject* r = PyArray_Scalar(const_cast<npy_intp*>(&row), intp, nullptr);
        PyObject* c = r ? PyArray_Scalar(const_cast<npy_intp*>(&col), intp, nullptr) : nullptr;
        PyObject* triple = c ? PyTuple_Pack(3, index.get(), r, c) : nullptr;
        Py_XDECREF(r);
        Py_XDECREF(c);
        if (!triple) return -1;
        const int rc = PyList_Append(extremes, triple);
        Py_DECREF(triple);
        if (rc < 0) return -1;
    }
    return 0;
}

PyObject* extreme_native(PyObject* self, PyObject* dog_image) {
    Ref owner;
    OctaveStack dog;
    if (load_stack(dog_image, &owner, &dog, "the octave's difference stack") < 0) return nullptr;
    Ref extremes(PyList_New(0));
    if (!extremes) return nullptr;
    std::vector<std::pair<npy_intp, npy_intp>> found;
    for (npy_intp centre = 1; centre + 1 < dog.depth; ++centre) {
        Ref cut_max(contrast_cut(self));
        Ref cut_min(cut_max ? contrast_cut(self) : nullptr);
        if (!cut_min) return nullptr;
        const double high = PyFloat_AsDouble(cut_max.get()), low = PyFloat_AsDouble(cut_min.get());
        if (PyErr_Occurred()) return nullptr;
        Ref border(attr(self, "border_width"));
        long long b = 0;
        if (!border || as_extent(border.get(), &b) < 0) return nullptr;
        found.clear();
        scan_extrema(dog, centre, high, low, kept_by_margin(dog.rows, b), kept_by_margin(dog.cols, b), &found);
        if (append_candidates(extremes.get(), static_cast<long>(centre), found) < 0) return nullptr;
    }
    return extremes.release();
}

// The whole-array formulation through the global is_extreme, for a rebound is_extreme or a stack
// that is not a float32 array.
PyObject* extreme_by_arrays(PyObject* self, PyObject* dog_image, PyObject* is_extreme) {
    Ref one(PyLong_FromLong(1)), two(PyLong_FromLong(2));
    Ref from1(one ? PySlice_New(one.get(), nullptr, nullptr) : nullptr);
    Ref from2(two ? PySlice_New(two.get(), nullptr, nullptr) : nullptr);
    if (!from1 || !from2) return nullptr;
    Ref lower_it(PyObject_GetIter(dog_image));
    if (!lower_it) return nullptr;
    Ref tail1(PyObject_GetItem(dog_image, from1.get()));
    Ref centre_it(tail1 ? PyObject_GetIter(tail1.get()) : nullptr);
    if (!centre_it) return nullptr;
    Ref tail2(PyObject_GetItem(dog_image, from2.get()));
    Ref upper_it(tail2 ? PyObject_GetIter(tail2.get()) : nullptr);
    if (!upper_it) return nullptr;
    Ref extremes(PyList_New(0));
    if (!extremes) return nullptr;
    for (long image_index = 0;; ++image_index) {
        Ref lower(PyIter_Next(lower_it.get()));
        Ref dog(lower ? PyIter_Next(centre_it.get()) : nullptr);
        Ref upper(dog ? PyIter_Next(upper_it.get()) : nullptr);
        if (!upper) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        // One half of the candidate map: above the cut and dominating all three windows.
        auto half = [&](PyObject* centre, PyObject* below, PyObject* above) -> PyObject* {
            Ref cut(contrast_cut(self));
            if (!cut) return nullptr;
            Ref map(PyObject_RichCompare(centre, cut.get(), Py_GT));
            for (PyObject* ref : {static_cast<PyObject*>(nullptr), below, above}) {
                if (!map) return nullptr;
                Ref test(ref ? rt::call(is_extreme, {centre, ref}) : rt::call(is_extreme, {centre}));
                if (!test) return nullptr;
                map.reset(PyNumber_And(map.get(), test.get()));
            }
            return map.release();
        };
        Ref maxima(half(dog.get(), lower.get(), upper.get()));
        if (!maxima) return nullptr;
        Ref neg_dog(PyNumber_Negative(dog.get()));
        Ref neg_lower(neg_dog ? PyNumber_Negative(lower.get()) : nullptr);
        Ref neg_upper(neg_lower ? PyNumber_Negative(upper.get()) : nullptr);
        if (!neg_upper) return nullptr;
        Ref minima(half(neg_dog.get(), neg_lower.get(), neg_upper.get()));
        if (!minima) return nullptr;
        Ref extreme(PyNumber_Or(maxima.get(), minima.get()));
        if (!extreme) return nullptr;
        Ref b(attr(self, "border_width"));
        if (!b) return nullptr;
        const int clear = PyObject_IsTrue(b.get());
        if (clear < 0) return nullptr;
        if (clear) {
            Ref neg_b(PyNumber_Negative(b.get()));
            if (!neg_b) return nullptr;
            Ref head(PySlice_New(nullptr, b.get(), nullptr)), tail(PySlice_New(neg_b.get(), nullptr, nullptr));
            Ref all(PySlice_New(nullptr, nullptr, nullptr));
            if (!head || !tail || !all) return nullptr;
            Ref left(PyTuple_Pack(2, all.get(), head.get())), right(PyTuple_Pack(2, all.get(), tail.get()));
            if (!left || !right) return nullptr;
            for (PyObject* key : {head.get(), tail.get(), left.get(), right.get()})
                if (PyObject_SetItem(extreme.get(), key, Py_False) < 0) return nullptr;
        }
        Ref where(global_attr("numpy", "where"));
        Ref positions(where ? rt::call(where.get(), {extreme.get()}) : nullptr);
        if (!positions) return nullptr;
        // zip(*positions), each item unpacked as (row, col)
        Ref axes(PySequence_Tuple(positions.get()));
        if (!axes) return nullptr;
        std::vector<Ref> iterators;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(axes.get()); ++i) {
            iterators.emplace_back(PyObject_GetIter(PyTuple_GET_ITEM(axes.get(), i)));
            if (!iterators.back()) return nullptr;
        }
        Ref index(PyLong_FromLong(image_index + 1));
        if (!index) return nullptr;
        while (!iterators.empty()) {
            Ref item(PyTuple_New(static_cast<Py_ssize_t>(iterators.size())));
            if (!item) return nullptr;
            bool exhausted = false;
            for (size_t i = 0; i < iterators.size() && !exhausted; ++i) {
                PyObject* value = PyIter_Next(iterators[i].get());
                if (!value) exhausted = true;
                else PyTuple_SET_ITEM(item.get(), static_cast<Py_ssize_t>(i), value);
            }
            if (exhausted) break;
            PyObject* pair[2];
            if (rt::unpack(item.get(), 2, pair) < 0) return nullptr;
            Ref row(pair[0]), col(pair[1]);
            Ref triple(PyTuple_Pack(3, index.get(), row.get(), col.get()));
            if (!triple || PyList_Append(extremes.get(), triple.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return extremes.release();
}

PyObject* extreme_body(PyObject* const* a) {
    PyObject* self = a[0];
    Ref stacks(attr(self, "dog_images"));
    Ref dog_image(stacks ? PyObject_GetItem(stacks.get(), a[1]) : nullptr);
    if (!dog_image) return nullptr;
    Ref is_extreme(rt::global("is_extreme"));
    if (!is_extreme) return nullptr;
    const bool native = is_extreme.get() == own_is_extreme && PyArray_CheckExact(dog_image.get()) &&
                        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(dog_image.get())) == NPY_FLOAT32 &&
                        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(dog_image.get())) == 3;
    return native ? extreme_native(self, dog_image.get()) : extreme_by_arrays(self, dog_image.get(), is_extreme.get());
}

// ---------------------------------------------------------------------------------------------
// SIFT.keypoint

// How many rounds `round < n_attempt` allows.
int round_limit(PyObject* n_attempt, long long* rounds) {
    if (PyLong_Check(n_attempt)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(n_attempt, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        *rounds = overflow > 0 ? LLONG_MAX : overflow < 0 ? 0 : std::max(v, 0LL);
        return 0;
    }
    const double v = PyFloat_AsDouble(n_attempt);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    *rounds = !(v > 0) ? 0 : v >= 9.2e18 ? LLONG_MAX : static_cast<long long>(std::ceil(v));
    return 0;
}

int refine_settings(PyObject* self, RefineSettings* st) {
    Ref n_attempt(attr(self, "n_attempt"));
    if (!n_attempt || round_limit(n_attempt.get(), &st->rounds) < 0) return -1;
    Ref threshold(attr(self, "threshold"));
    if (!threshold) return -1;
    const double t = PyFloat_AsDouble(threshold.get());
    Ref rate(t == -1.0 && PyErr_Occurred() ? nullptr : attr(self, "eigenvalue_rate"));
    if (!rate) return -1;
    const double e = PyFloat_AsDouble(rate.get());
    if (e == -1.0 && PyErr_Occurred()) return -1;
    st->threshold = static_cast<float>(t);
    st->edge_rate = static_cast<float>(e);
    st->edge_limit = static_cast<float>(std::pow(e + 1.0, 2.0));
    Ref n_group(attr(self, "n_group"));
    if (!n_group || as_extent(n_group.get(), &st->n_group) < 0) return -1;
    Ref border(attr(self, "border_width"));
    return border ? as_extent(border.get(), &st->border) : -1;
}

int float_setting(PyObject* self, const char* name, float* out) {
    Ref value(attr(self, name));
    if (!value) return -1;
    const double v = PyFloat_AsDouble(value.get());
    if (v == -1.0 && PyErr_Occurred()) return -1;
    *out = static_cast<float>(v);
    return 0;
}

int orientation_settings(PyObject* self, OrientationSettings* st) {
    if (float_setting(self, "sigma", &st->sigma) < 0 || float_setting(self, "k", &st->k) < 0 ||
        float_setting(self, "sigma_multiple", &st->sigma_multiple) < 0 ||
        float_setting(self, "scale_rate", &st->scale_rate) < 0)
        return -1;
    Ref bin_size(attr(self, "angle_bin_size"));
    Ref two(PyLong_FromLong(2));
    Ref pi(global_attr("numpy", "pi"));
    if (!bin_size || !two || !pi) return -1;
    Ref turn(PyNumber_Multiply(two.get(), pi.get()));
    Ref bins(turn ? PyNumber_TrueDivide(turn.get(), bin_size.get()) : nullptr);
    Ref n_bin(bins ? rt::call(builtin_round, {bins.get()}) : nullptr);
    if (!n_bin) return -1;
    st->n_bin = PyLong_AsLongLong(n_bin.get());
    if (st->n_bin == -1 && PyErr_Occurred()) return -1;
    if (st->n_bin <= 0) {
        PyErr_SetString(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
        return -1;
    }
    const double width = PyFloat_AsDouble(bin_size.get());
    if (width == -1.0 && PyErr_Occurred()) return -1;
    st->angle_bin_size = static_cast<float>(width);
    return float_setting(self, "peak_rate", &st->peak_rate);
}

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

// {"point": (x, y), "size", "angle", "func_value", "image_index"} in octave pixels.
PyObject* keypoint_record(const Oriented& o) {
    const Extremum& e = *o.extremum;
    Ref x(float32_scalar(static_cast<float>(e.position[2]) + e.bias[2]));
    Ref y(float32_scalar(static_cast<float>(e.position[1]) + e.bias[1]));
    Ref size(float32_scalar(o.size)), angle(float32_scalar(o.angle)), func(float32_scalar(e.func_value));
    Ref index(int16_scalar(e.position[0]));
    if (!x || !y || !size || !angle || !func || !index) return nullptr;
    return Py_BuildValue("{s:(OO),s:O,s:O,s:O,s:O}", "point", x.get(), y.get(), "size", size.get(), "angle",
                         angle.get(), "func_value", func.get(), "image_index", index.get());
}

PyObject* keypoint_body(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* layer_index = a[1];
    Ref stacks(attr(self, "dog_images"));
    Ref dog_image(stacks ? PyObject_GetItem(stacks.get(), layer_index) : nullptr);
    if (!dog_image) return nullptr;
    Ref dog_owner;
    OctaveStack dog;
    if (load_stack(dog_image.get(), &dog_owner, &dog, "the octave's difference stack") < 0) return nullptr;
    if (dog.rows >= 32768 || dog.cols >= 32768) {
        PyErr_Format(PyExc_ValueError,
                     "octave images must be smaller than 32768 pixels per side for int16 positions, not %zd x %zd",
                     dog.rows, dog.cols);
        return nullptr;
    }
    Ref array(global_attr("numpy", "array"));
    Ref int16(array ? global_attr("numpy", "int16") : nullptr);
    Ref candidates(int16 ? call_kw(array.get(), {a[2]}, "dtype", int16.get()) : nullptr);
    if (!candidates) return nullptr;
    auto* index = reinterpret_cast<PyArrayObject*>(candidates.get());
    if (!PyArray_Check(candidates.get()) || PyArray_NDIM(index) != 2 || PyArray_DIM(index, 1) != 3 ||
        PyArray_TYPE(index) != NPY_INT16) {
        if (PyArray_Check(candidates.get()) && PyArray_NDIM(index) < 2)
            PyErr_Format(PyExc_IndexError, "too many indices for array: array is %d-dimensional, but 3 were indexed",
                         PyArray_NDIM(index));
        else
            PyErr_SetString(PyExc_ValueError, "extreme_index must hold (image_index, row, col) triples");
        return nullptr;
    }
    Ref contiguous(PyArray_FROM_OTF(candidates.get(), NPY_INT16, NPY_ARRAY_IN_ARRAY));
    if (!contiguous) return nullptr;
    RefineSettings refine_st;
    if (refine_settings(self, &refine_st) < 0) return nullptr;
    const std::vector<Extremum> extrema =
        refine(dog, static_cast<const int16_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(contiguous.get()))),
               PyArray_DIM(index, 0), refine_st);
    if (extrema.empty()) return PyList_New(0);

    Ref pyramids(attr(self, "gaussian_images"));
    Ref gaussian_image(pyramids ? PyObject_GetItem(pyramids.get(), layer_index) : nullptr);
    if (!gaussian_image) return nullptr;
    Ref gaussian_owner;
    OctaveStack gaussian;
    if (load_stack(gaussian_image.get(), &gaussian_owner, &gaussian, "the octave's Gaussian stack") < 0)
        return nullptr;
    if (gaussian.rows != dog.rows || gaussian.cols != dog.cols || gaussian.depth < dog.depth - 1) {
        PyErr_SetString(PyExc_ValueError, "the octave's Gaussian and difference stacks do not match in shape");
        return nullptr;
    }
    OrientationSettings orient_st;
    if (orientation_settings(self, &orient_st) < 0) return nullptr;
    const std::vector<Oriented> oriented = orient(gaussian, extrema, orient_st);
    Ref keypoints(PyList_New(static_cast<Py_ssize_t>(oriented.size())));
    if (!keypoints) return nullptr;
    for (size_t i = 0; i < oriented.size(); ++i) {
        PyObject* record = keypoint_record(oriented[i]);
        if (!record) return nullptr;
        PyList_SET_ITEM(keypoints.get(), static_cast<Py_ssize_t>(i), record);
    }
    return keypoints.release();
}

// ---------------------------------------------------------------------------------------------
// SIFT.detect

// sigmas[i] = ((k ** (i + 1) * sigma) ** 2 - (k ** i * sigma) ** 2) ** 0.5, settings read afresh.
PyObject* blur_schedule(PyObject* self) {
    Ref n_group(attr(self, "n_group"));
    Ref three(PyLong_FromLong(3)), one(PyLong_FromLong(1)), two(PyLong_FromLong(2)), half(PyFloat_FromDouble(0.5));
    if (!n_group || !three || !one || !two || !half) return nullptr;
    Ref count(PyNumber_Add(n_group.get(), three.get()));
    if (count) count.reset(PyNumber_Subtract(count.get(), one.get()));
    Ref steps(count ? rt::call(builtin_range, {count.get()}) : nullptr);
    Ref it(steps ? PyObject_GetIter(steps.get()) : nullptr);
    Ref sigmas(it ? PyList_New(0) : nullptr);
    if (!sigmas) return nullptr;
    // (k ** exponent * sigma) ** 2
    auto scale_squared = [&](PyObject* exponent) -> PyObject* {
        Ref k(attr(self, "k"));
        Ref power(k ? PyNumber_Power(k.get(), exponent, Py_None) : nullptr);
        Ref sigma(power ? attr(self, "sigma") : nullptr);
        Ref scale(sigma ? PyNumber_Multiply(power.get(), sigma.get()) : nullptr);
        return scale ? PyNumber_Power(scale.get(), two.get(), Py_None) : nullptr;
    };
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

// Builds and stores gaussian_images and dog_images; returns the number of octaves, or -1.
long build_pyramids(PyObject* self, Ref image) {
    Ref shape(attr(image.get(), "shape"));
    Ref smallest(shape ? rt::call(builtin_min, {shape.get()}) : nullptr);
    Ref log2(smallest ? global_attr("numpy", "log2") : nullptr);
    Ref octaves(log2 ? rt::call(log2.get(), {smallest.get()}) : nullptr);
    Ref one(PyLong_FromLong(1));
    if (!octaves || !one) return -1;
    octaves.reset(PyNumber_Subtract(octaves.get(), one.get()));
    if (octaves) octaves.reset(rt::call(builtin_round, {octaves.get()}));
    if (!octaves) return -1;
    const long n_layer = PyLong_AsLong(octaves.get());
    if (n_layer == -1 && PyErr_Occurred()) return -1;
    Ref sigmas(blur_schedule(self));
    Ref pyramid(sigmas ? PyList_New(0) : nullptr);
    if (!pyramid || PyObject_SetAttrString(self, "gaussian_images", pyramid.get()) < 0) return -1;
    Ref two(PyLong_FromLong(2)), zero(PyLong_FromLong(0)), half(PyFloat_FromDouble(0.5));
    if (!two || !zero || !half) return -1;
    for (long layer = 0; layer < n_layer; ++layer) {
        Ref stack(PyList_New(0));
        if (!stack || PyList_Append(stack.get(), image.get()) < 0) return -1;
        Ref it(PyObject_GetIter(sigmas.get()));
        if (!it) return -1;
        while (Ref sigma{PyIter_Next(it.get())}) {
            Ref blur(global_attr("ndimage", "gaussian_filter"));
            if (!blur) return -1;
            image.reset(call_kw(blur.get(), {image.get()}, "sigma", sigma.get()));
            if (!image || PyList_Append(stack.get(), image.get()) < 0) return -1;
        }
        if (PyErr_Occurred()) return -1;
        Ref stored(attr(self, "gaussian_images"));
        Ref append(stored ? attr(stored.get(), "append") : nullptr);
        Ref array(append ? global_attr("numpy", "array") : nullptr);
        Ref stacked(array ? rt::call(array.get(), {stack.get()}) : nullptr);
        Ref done(stacked ? rt::call(append.get(), {stacked.get()}) : nullptr);
        if (!done) return -1;
        stacked.reset();
        // The next octave starts from stack position n_group, halved.
        Ref zoom(global_attr("ndimage", "zoom"));
        const Py_ssize_t n = PyList_GET_SIZE(stack.get());
        if (!zoom) return -1;
        if (n < 3) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return -1;
        }
        image.reset(call_kw(zoom.get(), {PyList_GET_ITEM(stack.get(), n - 3), half.get()}, "order", zero.get()));
        if (!image) return -1;
    }
    image.reset();
    Ref stored(attr(self, "gaussian_images"));
    Ref it(stored ? PyObject_GetIter(stored.get()) : nullptr);
    Ref dogs(it ? PyList_New(0) : nullptr);
    Ref from1(PySlice_New(one.get(), nullptr, nullptr));
    Ref minus1(PyLong_FromLong(-1));
    Ref upto_last(minus1 ? PySlice_New(nullptr, minus1.get(), nullptr) : nullptr);
    if (!dogs || !from1 || !upto_last) return -1;
    while (Ref stack{PyIter_Next(it.get())}) {
        Ref upper(PyObject_GetItem(stack.get(), from1.get()));
        Ref lower(upper ? PyObject_GetItem(stack.get(), upto_last.get()) : nullptr);
        Ref dog(lower ? PyNumber_Subtract(upper.get(), lower.get()) : nullptr);
        if (!dog || PyList_Append(dogs.get(), dog.get()) < 0) return -1;
    }
    if (PyErr_Occurred() || PyObject_SetAttrString(self, "dog_images", dogs.get()) < 0) return -1;
    return std::max(n_layer, 0L);
}

// Brings one octave's record to input-image pixels and adds "layer_index".
int rescale_record(PyObject* self, PyObject* record, long layer) {
    static PyObject* const keys[] = {PyUnicode_InternFromString("point"), PyUnicode_InternFromString("size"),
                                     PyUnicode_InternFromString("layer_index")};
    PyObject *point_key = keys[0], *size_key = keys[1], *layer_key = keys[2];
    if (!point_key || !size_key || !layer_key) return -1;
    Ref factor(PyLong_FromLong(1L << layer)), two(PyLong_FromLong(2)), layer_obj(PyLong_FromLong(layer));
    if (!factor || !two || !layer_obj) return -1;
    // record["point"] = (record["point"][0] op value, record["point"][1] op value)
    auto transform_point = [&](binaryfunc op, PyObject* value) -> int {
        Ref point(PyObject_GetItem(record, point_key));
        Ref x(point ? PySequence_GetItem(point.get(), 0) : nullptr);
        Ref sx(x ? op(x.get(), value) : nullptr);
        point.reset(sx ? PyObject_GetItem(record, point_key) : nullptr);
        Ref y(point ? PySequence_GetItem(point.get(), 1) : nullptr);
        Ref sy(y ? op(y.get(), value) : nullptr);
        Ref moved(sy ? PyTuple_Pack(2, sx.get(), sy.get()) : nullptr);
        return moved ? PyObject_SetItem(record, point_key, moved.get()) : -1;
    };
    auto transform_size = [&](binaryfunc op, PyObject* value) -> int {
        Ref size(PyObject_GetItem(record, size_key));
        Ref scaled(size ? op(size.get(), value) : nullptr);
        return scaled ? PyObject_SetItem(record, size_key, scaled.get()) : -1;
    };
    if (transform_point(PyNumber_Multiply, factor.get()) < 0 || transform_size(PyNumber_Multiply, factor.get()) < 0 ||
        PyObject_SetItem(record, layer_key, layer_obj.get()) < 0)
        return -1;
    Ref upsample(attr(self, "upsample"));
    const int halve = upsample ? PyObject_IsTrue(upsample.get()) : -1;
    if (halve <= 0) return halve;
    return transform_point(PyNumber_TrueDivide, two.get()) < 0 ? -1 : transform_size(PyNumber_TrueDivide, two.get());
}

// [dict(i) for i in set([tuple(i.items()) for i in keypoints])]
PyObject* distinct_records(PyObject* keypoints) {
    Ref tuples(PyList_New(0));
    if (!tuples) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keypoints); ++i) {
        Ref items(PyObject_CallMethod(PyList_GET_ITEM(keypoints, i), "items", nullptr));
        Ref pairs(items ? PySequence_Tuple(items.get()) : nullptr);
        if (!pairs || PyList_Append(tuples.get(), pairs.get()) < 0) return nullptr;
    }
    Ref distinct(PySet_New(tuples.get()));
    Ref it(distinct ? PyObject_GetIter(distinct.get()) : nullptr);
    Ref result(it ? PyList_New(0) : nullptr);
    if (!result) return nullptr;
    while (Ref pairs{PyIter_Next(it.get())}) {
        Ref record(PyDict_New());
        if (!record || PyDict_MergeFromSeq2(record.get(), pairs.get(), 1) < 0 ||
            PyList_Append(result.get(), record.get()) < 0)
            return nullptr;
    }
    return PyErr_Occurred() ? nullptr : result.release();
}

PyObject* detect_body(PyObject* const* a) {
    PyObject* self = a[0];
    Ref array(global_attr("numpy", "array"));
    Ref float32(array ? global_attr("numpy", "float32") : nullptr);
    Ref image(float32 ? call_kw(array.get(), {a[1]}, "dtype", float32.get()) : nullptr);
    if (!image) return nullptr;
    Ref upsample(attr(self, "upsample"));
    const int enlarge = upsample ? PyObject_IsTrue(upsample.get()) : -1;
    if (enlarge < 0) return nullptr;
    if (enlarge) {
        Ref zoom(global_attr("ndimage", "zoom"));
        Ref two(PyLong_FromLong(2)), one(PyLong_FromLong(1));
        if (!zoom || !two || !one) return nullptr;
        image.reset(call_kw(zoom.get(), {image.get(), two.get()}, "order", one.get()));
        if (!image) return nullptr;
    }
    const long n_layer = build_pyramids(self, std::move(image));
    if (n_layer < 0) return nullptr;

    std::vector<std::pair<long, Ref>> extremes;
    for (long layer = 0; layer < n_layer; ++layer) {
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
        Ref index(PyLong_FromLong(layer));
        Ref records(index ? rt::call_method(self, "keypoint", {index.get(), found.get()}) : nullptr);
        Ref it(records ? PyObject_GetIter(records.get()) : nullptr);
        if (!it) return nullptr;
        while (Ref record{PyIter_Next(it.get())}) {
            if (rescale_record(self, record.get(), layer) < 0 || PyList_Append(keypoints.get(), record.get()) < 0)
                return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    keypoints.reset(distinct_records(keypoints.get()));
    if (!keypoints) return nullptr;
    const int with_desc = PyObject_IsTrue(a[2]);
    if (with_desc < 0) return nullptr;
    if (with_desc) {
        Ref descs(rt::call_method(self, "desc", {keypoints.get()}));
        Ref rows(descs ? PyObject_GetIter(descs.get()) : nullptr);
        if (!rows) return nullptr;
        static PyObject* const desc_key = PyUnicode_InternFromString("desc");
        if (!desc_key) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keypoints.get()); ++i) {
            Ref row(PyIter_Next(rows.get()));
            if (!row) break;
            if (PyObject_SetItem(PyList_GET_ITEM(keypoints.get(), i), desc_key, row.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return keypoints.release();
}

// ---------------------------------------------------------------------------------------------
// Function objects and the module body

using rt::Kind;

const rt::FunctionDecl is_extreme_decl{
    "is_extreme", "is_extreme", {{"image"}, {"ref_image"}, {"radius", Kind::ExactInt}},
    {{"image", "numpy.ndarray"}, {"ref_image", "numpy.ndarray"}, {"radius", "int"}, {"return", "numpy.ndarray"}},
    nullptr, __LINE__, is_extreme_body};

const rt::FunctionDecl init_decl{
    "__init__", "SIFT.__init__",
    {{"self"}, {"sigma", Kind::Float}, {"sigma_multiple", Kind::Float}, {"n_group", Kind::ExactInt}, {"upsample"},
     {"contrast", Kind::Float}, {"border_width", Kind::ExactInt}, {"n_attempt", Kind::ExactInt},
     {"angle_bin_size", Kind::Float}, {"eigenvalue_rate", Kind::Float}, {"scale_rate", Kind::Float},
     {"peak_rate", Kind::Float}, {"desc_bin_size", Kind::Float}, {"window_size", Kind::ExactInt}, {"max_value"},
     {"eps", Kind::Float}},
    {{"sigma", "float"}, {"sigma_multiple", "float"}, {"n_group", "int"}, {"upsample", "bool"},
     {"contrast", "float"}, {"border_width", "int"}, {"n_attempt", "int"}, {"angle_bin_size", "float"},
     {"eigenvalue_rate", "float"}, {"scale_rate", "float"}, {"peak_rate", "float"}, {"desc_bin_size", "float"},
     {"window_size", "int"}, {"eps", "float"}},
    "\n        \n        ", __LINE__, init_body};

const rt::FunctionDecl detect_decl{
    "detect", "SIFT.detect", {{"self"}, {"image"}, {"return_desc"}},
    {{"image", "numpy.ndarray"}, {"return_desc", "bool"}}, nullptr, __LINE__, detect_body};

const rt::FunctionDecl extreme_decl{
    "extreme", "SIFT.extreme", {{"self"}, {"layer_index", Kind::ExactInt}}, {{"layer_index", "int"}}, nullptr,
    __LINE__, extreme_body};

const rt::FunctionDecl keypoint_decl{
    "keypoint", "SIFT.keypoint", {{"self"}, {"layer_index", Kind::ExactInt}, {"extreme_index"}},
    {{"layer_index", "int"}}, nullptr, __LINE__, keypoint_body};

const rt::FunctionDecl desc_decl{
    "desc", "SIFT.desc", {{"self"}, {"keypoints", Kind::ExactList}}, {{"keypoints", "list"}}, nullptr, __LINE__,
    desc_body};

// numpy.pi / divisor, evaluated once at load.
PyObject* pi_over(long divisor) {
    Ref pi(global_attr("numpy", "pi"));
    Ref d(PyLong_FromLong(divisor));
    Ref q(pi && d ? PyNumber_TrueDivide(pi.get(), d.get()) : nullptr);
    if (!q) return nullptr;
    const double v = PyFloat_AsDouble(q.get());
    return v == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(v);
}

PyObject* init_defaults() {
    Ref angle_bin_size(pi_over(18));
    Ref desc_bin_size(angle_bin_size ? pi_over(4) : nullptr);
    if (!desc_bin_size) return nullptr;
    return Py_BuildValue("(ddiOdiiOdddOidd)", 1.6, 3.0, 3, Py_True, 0.04, 5, 5, angle_bin_size.get(), 10.0, 1.5, 0.8,
                         desc_bin_size.get(), 4, 0.2, 1e-07);
}

int body(rt::Module& m) {
    m.line = __LINE__;
    static const char* const used[] = {"print", "zip", "round", "AssertionError", "range", "min", "enumerate",
                                       "sorted", "sum"};
    for (const char* name : used) {
        PyObject* value = m.builtin(name);
        if (!value) return -1;
        PyObject** slot = std::string_view(name) == "min"     ? &builtin_min
                          : std::string_view(name) == "round" ? &builtin_round
                          : std::string_view(name) == "range" ? &builtin_range
                                                              : nullptr;
        if (slot) Py_XSETREF(*slot, value);
        else Py_DECREF(value);
    }
    m.line = __LINE__;
    if (m.import("numpy", "numpy") < 0 || rt::import_numpy() < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("ndimage", "scipy", "ndimage") < 0) return -1;
    m.line = __LINE__;
    if (m.import("itertools", "itertools") < 0) return -1;
    m.line = __LINE__;
    Ref extreme_defaults(Py_BuildValue("(Oi)", Py_None, 1));
    if (!extreme_defaults || m.def(is_extreme_decl, extreme_defaults.get()) < 0) return -1;
    Py_XSETREF(own_is_extreme, Py_XNewRef(PyDict_GetItemString(m.dict(), "is_extreme")));
    m.line = __LINE__;
    Ref defaults(init_defaults());
    if (!defaults) return -1;
    Ref detect_defaults(Py_BuildValue("(O)", Py_True));
    if (!detect_defaults) return -1;
    Ref empty(PyTuple_New(0));
    if (!empty) return -1;
    PyObject* cls = rt::make_class("SIFT", empty.get(),
                                   {{"__init__", rt::make_function(init_decl, defaults.get())},
                                    {"detect", rt::make_function(detect_decl, detect_defaults.get())},
                                    {"extreme", rt::make_function(extreme_decl, nullptr)},
                                    {"keypoint", rt::make_function(keypoint_decl, nullptr)},
                                    {"desc", rt::make_function(desc_decl, nullptr)}});
    if (m.bind("SIFT", cls) < 0) return -1;
    m.line = __LINE__;
    const int main = m.is_main();
    if (main < 0) return -1;
    return main ? run_demonstration(m) : 0;
}

const rt::ModuleDecl module_decl{"sift", "ordano.image.sift", "image/sift",
                                 "SIFT keypoints and descriptors of grey images.", body};

}  // namespace
}  // namespace ordano::sift

PyMODINIT_FUNC PyInit_sift() { return ordano::rt::module_init(ordano::sift::module_decl); }
