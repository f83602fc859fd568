// The scale space of SIFT.detect: the enlargement and the Gaussian and difference pyramids, natively or
// through the module's ndimage and numpy globals.
#include "pyramid.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "native_work.h"
#include "ordano/runtime/float_errors.h"
#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"
#include "scale_space.h"
#include "state.h"

namespace ordano::sift {
namespace {

using rt::Ref;

// Kernels wider than this are left to SciPy: the blur's scratch grows with the radius.
constexpr double kWidestRadius = 4096;

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

float* pixels(PyObject* array) { return static_cast<float*>(PyArray_DATA(as_array(array))); }

// A 2-D float32 array the native kernels can take (any layout: they read an aligned C-ordered copy).
bool native_image(PyObject* obj) {
    if (!PyArray_CheckExact(obj)) return false;
    PyArrayObject* a = as_array(obj);
    return PyArray_TYPE(a) == NPY_FLOAT32 && PyArray_NDIM(a) == 2 && PyArray_DIM(a, 0) > 0 && PyArray_DIM(a, 1) > 0;
}

// A stack of float32 images whose data comes from the module's block cache.
PyObject* new_images(npy_intp depth, npy_intp rows, npy_intp cols) {
    npy_intp dims[3] = {depth, rows, cols};
    return state.pyramid_memory.arrays([&] { return PyArray_SimpleNew(3, dims, NPY_FLOAT32); });
}

// True when globals[name] is `expected` and its attributes are the `functions` noted with it; never raises.
bool still_bound(const char* name, PyObject* expected, std::initializer_list<std::pair<const char*, PyObject*>> functions) {
    PyObject* bound = PyDict_GetItemString(rt::globals(), name);
    if (!expected || bound != expected) return false;
    for (const auto& [function, original] : functions) {
        Ref current(rt::attr(bound, function));
        if (!current) {
            PyErr_Clear();
            return false;
        }
        if (current.get() != original) return false;
    }
    return true;
}

// The kernel half of gaussian_filter for one sigma, with SciPy's own weights: NumPy computes
// exp(-0.5 / sigma² · x²) over the offsets and divides by the sum, as the filter does. An empty half
// stands for a copy: SciPy leaves the image unfiltered at sigma <= 1e-15 (and NaN).
// 1 when the sigma is served natively, 0 when it is left to SciPy.
int kernel_half(PyObject* sigma_obj, KernelHalf* half) {
    half->clear();
    if (!PyFloat_CheckExact(sigma_obj)) return 0;
    const double sigma = PyFloat_AS_DOUBLE(sigma_obj);
    if (!(sigma > 1e-15)) return 1;
    const double reach = 4.0 * sigma + 0.5;
    if (!(reach < kWidestRadius)) return 0;
    const long radius = static_cast<long>(reach);
    Ref arange(rt::attr(state.libraries.numpy, "arange"));
    Ref exp(arange ? rt::attr(state.libraries.numpy, "exp") : nullptr);
    Ref low(PyLong_FromLong(-radius)), high(PyLong_FromLong(radius + 1)), two(PyLong_FromLong(2));
    if (!exp || !low || !high || !two) return -1;
    Ref offsets(rt::call(arange.get(), {low.get(), high.get()}));
    Ref squares(offsets ? PyNumber_Power(offsets.get(), two.get(), Py_None) : nullptr);
    Ref scale(squares ? PyFloat_FromDouble(-0.5 / (sigma * sigma)) : nullptr);
    Ref exponents(scale ? PyNumber_Multiply(scale.get(), squares.get()) : nullptr);
    Ref phi(exponents ? rt::call(exp.get(), {exponents.get()}) : nullptr);
    Ref total(phi ? rt::call_method(phi.get(), "sum", {}) : nullptr);
    Ref weights(total ? PyNumber_TrueDivide(phi.get(), total.get()) : nullptr);
    Ref doubles(weights ? PyArray_FROM_OTF(weights.get(), NPY_FLOAT64, NPY_ARRAY_IN_ARRAY) : nullptr);
    if (!doubles) return -1;
    const double* w = static_cast<const double*>(PyArray_DATA(as_array(doubles.get())));
    half->assign(w + radius, w + 2 * radius + 1);
    return 1;
}

// Kernels for the whole schedule; 1 when every sigma is served natively.
int schedule_kernels(PyObject* sigmas, std::vector<KernelHalf>* kernels) {
    if (!PyList_CheckExact(sigmas)) return 0;
    kernels->resize(static_cast<size_t>(PyList_GET_SIZE(sigmas)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sigmas); ++i) {
        const int served = kernel_half(PyList_GET_ITEM(sigmas, i), &(*kernels)[static_cast<size_t>(i)]);
        if (served <= 0) return served;
    }
    return 1;
}

// self.gaussian_images.append(stack), the list read back from the object.
int store_stack(PyObject* self, PyObject* stack) {
    Ref stored(rt::attr(self, "gaussian_images"));
    Ref append(stored ? rt::attr(stored.get(), "append") : nullptr);
    Ref done(append ? rt::call(append.get(), {stack}) : nullptr);
    return done ? 0 : -1;
}

// self.dog_images = [g[1:] - g[:-1] for g in self.gaussian_images]
int store_differences(PyObject* self) {
    Ref stored(rt::attr(self, "gaussian_images"));
    Ref it(stored ? PyObject_GetIter(stored.get()) : nullptr);
    Ref dogs(it ? PyList_New(0) : nullptr);
    Ref one(PyLong_FromLong(1)), minus1(PyLong_FromLong(-1));
    Ref from1(one ? PySlice_New(one.get(), nullptr, nullptr) : nullptr);
    Ref upto_last(minus1 ? PySlice_New(nullptr, minus1.get(), nullptr) : nullptr);
    if (!dogs || !from1 || !upto_last) return -1;
    while (Ref stack{PyIter_Next(it.get())}) {
        Ref upper(PyObject_GetItem(stack.get(), from1.get()));
        Ref lower(upper ? PyObject_GetItem(stack.get(), upto_last.get()) : nullptr);
        Ref dog(lower ? PyNumber_Subtract(upper.get(), lower.get()) : nullptr);
        if (!dog || PyList_Append(dogs.get(), dog.get()) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
    return PyObject_SetAttrString(self, "dog_images", dogs.get());
}

// The pyramids through the module's ndimage and numpy globals, call by call.
int pyramids_through_scipy(PyObject* self, Ref image, PyObject* sigmas, long n_layer) {
    Ref zero(PyLong_FromLong(0)), half(PyFloat_FromDouble(0.5));
    if (!zero || !half) return -1;
    for (long layer = 0; layer < n_layer; ++layer) {
        Ref stack(PyList_New(0));
        if (!stack || PyList_Append(stack.get(), image.get()) < 0) return -1;
        Ref it(PyObject_GetIter(sigmas));
        if (!it) return -1;
        while (Ref sigma{PyIter_Next(it.get())}) {
            Ref blur(rt::global_attr("ndimage", "gaussian_filter"));
            if (!blur) return -1;
            image.reset(rt::call(blur.get(), {image.get()}, {{"sigma", sigma.get()}}));
            if (!image || PyList_Append(stack.get(), image.get()) < 0) return -1;
        }
        if (PyErr_Occurred()) return -1;
        Ref array(rt::global_attr("numpy", "array"));
        Ref stacked(array ? rt::call(array.get(), {stack.get()}) : nullptr);
        if (!stacked || store_stack(self, stacked.get()) < 0) return -1;
        stacked.reset();
        // The next octave starts from stack position n_group, halved.
        Ref zoom(rt::global_attr("ndimage", "zoom"));
        const Py_ssize_t n = PyList_GET_SIZE(stack.get());
        if (!zoom) return -1;
        if (n < 3) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return -1;
        }
        image.reset(rt::call(zoom.get(), {PyList_GET_ITEM(stack.get(), n - 3), half.get()}, {{"order", zero.get()}}));
        if (!image) return -1;
    }
    return store_differences(self);
}

// The same pyramids computed in place: each blur is written straight into its stack position and its
// difference into the difference stack, in one sweep; the next base straight into the next stack.
// With `enlarge_first`, the base is `image` enlarged, written straight into the first stack.
// The differences are checked as they are computed: their inf − inf is reported, octave by octave,
// as NumPy's subtraction reports it, and the stacks found finite go to `finite`.
int native_pyramids(PyObject* self, Ref image, bool enlarge_first, const std::vector<KernelHalf>& kernels,
                    long n_layer, std::vector<Ref>* finite) {
    const npy_intp depth = static_cast<npy_intp>(kernels.size()) + 1;
    const npy_intp image_rows = PyArray_DIM(as_array(image.get()), 0), image_cols = PyArray_DIM(as_array(image.get()), 1);
    npy_intp rows = enlarge_first ? 2 * image_rows : image_rows, cols = enlarge_first ? 2 * image_cols : image_cols;
    std::vector<Ref> stacks, dogs;
    std::vector<DifferenceFindings> found;  // per octave
    if (n_layer > 0) {
        Ref base(PyArray_FROM_OTF(image.get(), NPY_FLOAT32, NPY_ARRAY_IN_ARRAY));
        stacks.emplace_back(base ? new_images(depth, rows, cols) : nullptr);
        if (!stacks.back()) return -1;
        const float* from = pixels(base.get());
        float* to = pixels(stacks.back().get());
        // The first touch of a fresh stack faults its pages in: worth sharing for a large base.
        constexpr size_t kLeastPixels = 1 << 18;
        const size_t n = static_cast<size_t>(rows * cols);
        if (!without_gil([&] {
                if (enlarge_first) return upsample_linear(from, image_rows, image_cols, to);
                rt::parallel_for(n, share_of(n, kLeastPixels), [&](size_t begin, size_t end) {
                    std::memcpy(to + begin, from + begin, sizeof(float) * (end - begin));
                });
            }))
            return PyErr_NoMemory(), -1;
    }
    image.reset();  // the base lives on in the stack
    for (long layer = 0; layer < n_layer; ++layer) {
        PyObject* stack = stacks.back().get();
        dogs.emplace_back(new_images(depth - 1, rows, cols));
        if (!dogs.back()) return -1;
        float* g = pixels(stack);
        float* d = pixels(dogs.back().get());
        const npy_intp plane = rows * cols;
        DifferenceFindings& octave_found = found.emplace_back();
        // A level at a time, with the interpreter's pending signals (Ctrl-C) looked at in between.
        for (npy_intp j = 1; j < depth; ++j) {
            const float* src = g + (j - 1) * plane;
            float *out = g + j * plane, *difference = d + (j - 1) * plane;
            const KernelHalf& half = kernels[static_cast<size_t>(j - 1)];
            const bool blurred = without_gil([&] {
                if (half.empty()) {
                    std::memcpy(out, src, sizeof(float) * plane);
                    for (npy_intp i = 0; i < plane; ++i) difference[i] = out[i] - src[i];
                    octave_found.add(differences_not_finite(out, src, plane));
                } else {
                    octave_found.add(gaussian_blur(src, out, difference, rows, cols, half));
                }
            });
            if (!blurred) return PyErr_NoMemory(), -1;
            if (PyErr_CheckSignals() < 0) return -1;
        }
        if (store_stack(self, stack) < 0) return -1;
        if (layer + 1 == n_layer) break;
        const npy_intp next_rows = halved_extent(rows), next_cols = halved_extent(cols);
        stacks.emplace_back(new_images(depth, next_rows, next_cols));
        if (!stacks.back()) return -1;
        float* next = pixels(stacks.back().get());
        if (!without_gil([&] { downsample_nearest(g + (depth - 3) * plane, rows, cols, next); }))
            return PyErr_NoMemory(), -1;
        rows = next_rows;
        cols = next_cols;
    }
    // The differences stand when the object still holds exactly these stacks.
    Ref stored(rt::attr(self, "gaussian_images"));
    if (!stored) return -1;
    bool same = PyList_CheckExact(stored.get()) && PyList_GET_SIZE(stored.get()) == static_cast<Py_ssize_t>(stacks.size());
    for (size_t i = 0; same && i < stacks.size(); ++i)
        same = PyList_GET_ITEM(stored.get(), static_cast<Py_ssize_t>(i)) == stacks[i].get();
    if (!same) return store_differences(self);
    for (const DifferenceFindings& octave_found : found)
        if (rt::report_float_errors("subtract", octave_found.errors) < 0) return -1;
    for (size_t i = 0; i < stacks.size(); ++i)
        if (!found[i].not_finite) finite->emplace_back(Py_NewRef(stacks[i].get()));
    Ref list(PyList_New(static_cast<Py_ssize_t>(dogs.size())));
    if (!list) return -1;
    for (size_t i = 0; i < dogs.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dogs[i].release());
    return PyObject_SetAttrString(self, "dog_images", list.get());
}

}  // namespace

int remember_libraries() {
    PyObject* globals = rt::globals();
    PyObject* ndimage = PyDict_GetItemString(globals, "ndimage");
    PyObject* numpy = PyDict_GetItemString(globals, "numpy");
    if (!ndimage || !numpy) {
        PyErr_SetString(PyExc_RuntimeError, "the module's ndimage and numpy must be imported first");
        return -1;
    }
    Py_XSETREF(state.libraries.ndimage, Py_NewRef(ndimage));
    Py_XSETREF(state.libraries.numpy, Py_NewRef(numpy));
    Py_XSETREF(state.libraries.gaussian_filter, rt::attr(ndimage, "gaussian_filter"));
    if (!state.libraries.gaussian_filter) return -1;
    Py_XSETREF(state.libraries.zoom, rt::attr(ndimage, "zoom"));
    if (!state.libraries.zoom) return -1;
    Py_XSETREF(state.libraries.array, rt::attr(numpy, "array"));
    return state.libraries.array ? 0 : -1;
}

bool libraries_are_ours() {
    return still_bound("ndimage", state.libraries.ndimage,
                       {{"gaussian_filter", state.libraries.gaussian_filter}, {"zoom", state.libraries.zoom}}) &&
           still_bound("numpy", state.libraries.numpy, {{"array", state.libraries.array}});
}

PyObject* enlarge(PyObject* image, bool native) {
    if (!native || !native_image(image)) {
        Ref zoom(rt::global_attr("ndimage", "zoom"));
        Ref two(PyLong_FromLong(2)), one(PyLong_FromLong(1));
        if (!zoom || !two || !one) return nullptr;
        return rt::call(zoom.get(), {image, two.get()}, {{"order", one.get()}});
    }
    Ref source(PyArray_FROM_OTF(image, NPY_FLOAT32, NPY_ARRAY_IN_ARRAY));
    if (!source) return nullptr;
    const npy_intp rows = PyArray_DIM(as_array(image), 0), cols = PyArray_DIM(as_array(image), 1);
    npy_intp dims[2] = {2 * rows, 2 * cols};
    Ref out(state.pyramid_memory.arrays([&] { return PyArray_SimpleNew(2, dims, NPY_FLOAT32); }));
    if (!out) return nullptr;
    const float* src = pixels(source.get());
    float* dst = pixels(out.get());
    if (!without_gil([&] { upsample_linear(src, rows, cols, dst); })) return PyErr_NoMemory();
    return out.release();
}

bool enlarges_later(PyObject* image, bool native) { return native && native_image(image); }

PyObject* enlarged_shape(PyObject* image) {
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(2 * PyArray_DIM(as_array(image), 0)),
                         static_cast<Py_ssize_t>(2 * PyArray_DIM(as_array(image), 1)));
}

int check_n_group(PyObject* self, PyObject* image, bool enlarged_later, long n_layer) {
    Ref n_group(rt::attr(self, "n_group"));
    if (!n_group) return -1;
    if (!PyIndex_Check(n_group.get())) return 0;  // whatever range() makes of it follows
    Ref count(PyNumber_Index(n_group.get()));
    if (!count) return PyErr_Clear(), 0;  // and so of an index that fails
    double n = PyLong_AsDouble(count.get());
    if (n == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
        PyErr_Clear();  // beyond any double, and so beyond any memory
        n = HUGE_VAL;
    }
    if (n <= 0) return 0;
    // A Python float and its list slot per schedule entry, and for the first octave n_group + 3
    // blurred images and n_group + 2 differences of float32 pixels.
    const double pixel_count = (enlarged_later ? 4.0 : 1.0) *
                               (PyArray_Check(image) ? static_cast<double>(PyArray_SIZE(as_array(image))) : 1.0);
    const auto bytes = [&](double groups) {
        return 32.0 * groups + (n_layer > 0 ? 4.0 * (2.0 * groups + 5.0) * pixel_count : 0.0);
    };
    const double needed = bytes(n), memory = physical_memory();
    if (needed <= memory) return 0;
    // The interpreter's formatter has no floating-point conversions.
    char needed_gb[32], memory_gb[32];
    std::snprintf(needed_gb, sizeof needed_gb, "%.3g", needed / 1e9);
    std::snprintf(memory_gb, sizeof memory_gb, "%.3g", memory / 1e9);
    // An image that would not fit even with one group is too large whatever n_group: name it instead.
    if (bytes(1.0) > memory)
        PyErr_Format(PyExc_MemoryError,
                     "the image cannot be served: its scale space would take %s GB, more than the %s GB of "
                     "memory of this machine",
                     needed_gb, memory_gb);
    else
        PyErr_Format(PyExc_MemoryError,
                     "n_group=%S cannot be served: the scale space would take %s GB, more than the %s GB of "
                     "memory of this machine",
                     n_group.get(), needed_gb, memory_gb);
    return -1;
}

int build_pyramids(PyObject* self, Ref image, bool enlarge_first, PyObject* sigmas, long n_layer, bool native,
                   std::vector<Ref>* finite) {
    Ref pyramid(PyList_New(0));
    if (!pyramid || PyObject_SetAttrString(self, "gaussian_images", pyramid.get()) < 0) return -1;
    if (native && n_layer > 0 && native_image(image.get())) {
        std::vector<KernelHalf> kernels;
        const int served = schedule_kernels(sigmas, &kernels);
        if (served < 0) return -1;
        if (served && kernels.size() >= 2)
            return native_pyramids(self, std::move(image), enlarge_first, kernels, n_layer, finite);
    }
    if (enlarge_first) {
        image.reset(enlarge(image.get(), native));
        if (!image) return -1;
    }
    return pyramids_through_scipy(self, std::move(image), sigmas, n_layer);
}

}  // namespace ordano::sift
