// SIFT.desc: each keypoint record's window read from the object and its settings, the histograms
// accumulated across the threads and normalised into descriptor rows.
#include "descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "descriptor_histogram.h"
#include "native_work.h"
#include "ordano/runtime/float_errors.h"
#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"
#include "record_loops.h"

#include <numpy/arrayscalars.h>

namespace ordano::sift {
namespace {

using rt::Ref;

constexpr double kPi = 3.14159265358979323846;
// Pixel positions beyond this lie so far outside any image that their window is empty; clamping
// keeps the window arithmetic in range.
constexpr std::int64_t kFarAway = std::int64_t{1} << 50;

// round(x) with one argument, as the builtin calls it: an int.
PyObject* round_object(PyObject* x) {
    PyObject* name = rt::interned("__round__");
    return name ? PyObject_CallMethodNoArgs(x, name) : nullptr;
}

// An int clamped to +-kFarAway; the bound shows in the message for a very negative window_size.
int as_clamped_int(PyObject* integer, std::int64_t* out) {
    long long value = 0;
    if (rt::as_clamped_index(integer, kFarAway, &value) < 0) return -1;
    *out = value;
    return 0;
}

// The builtin round of a double (halves to even), with its errors for NaN and infinities.
int round_half_even(double x, std::int64_t* out) {
    if (std::isnan(x)) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
        return -1;
    }
    if (std::isinf(x)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        return -1;
    }
    *out = static_cast<std::int64_t>(std::clamp(std::nearbyint(x), double(-kFarAway), double(kFarAway)));
    return 0;
}

// The clip level as the comparison `hist > max_value` on a float32 vector sees it: a Python int or
// float takes the vector's precision, a NumPy float64 compares in double; anything else that is not
// a number cannot be compared.
int read_clip_level(PyObject* max_value, double* above, float* to) {
    if (!PyNumber_Check(max_value)) {
        PyErr_Format(PyExc_TypeError, "'>' not supported between instances of 'numpy.ndarray' and '%.200s'",
                     Py_TYPE(max_value)->tp_name);
        return -1;
    }
    const double value = PyFloat_AsDouble(max_value);
    if (value == -1.0 && PyErr_Occurred()) return -1;
    *to = static_cast<float>(value);
    const bool vector_precision = PyFloat_CheckExact(max_value) || PyLong_Check(max_value) ||
                                  PyArray_IsScalar(max_value, Float);
    *above = vector_precision ? static_cast<double>(*to) : value;
    return 0;
}

// The sine and cosine of the turn-back angle in the precision NumPy gives them: float32 for a
// float32 angle, double (then rounded to float32) for a Python float.
int turn_back(PyObject* angle, KeypointWindow* window) {
    if (PyArray_IsScalar(angle, Float)) {
        const float degrees = PyArrayScalar_VAL(angle, Float);
        const float radians = degrees * static_cast<float>(kPi / 180.0);
        window->angle = degrees;
        window->sine = std::sin(radians);
        window->cosine = std::cos(radians);
        return 0;
    }
    const double degrees = PyFloat_AsDouble(angle);
    if (degrees == -1.0 && PyErr_Occurred()) return -1;
    const double radians = degrees * (kPi / 180.0);
    window->angle = static_cast<float>(degrees);
    window->sine = static_cast<float>(std::sin(radians));
    window->cosine = static_cast<float>(std::cos(radians));
    return 0;
}

// The NumPy operation of each step of a window that can meet an invalid value, in the order the
// steps run: each reports under the caller's errstate, once for the record.
constexpr std::pair<InvalidStep, const char*> kInvalidStepOperations[] = {
    {kColumnDifference, "subtract"}, {kRowDifference, "subtract"}, {kBinCast, "cast"}, {kShareProduct, "multiply"}};

int report_invalid_steps(unsigned invalid) {
    for (const auto& [step, operation] : kInvalidStepOperations)
        if ((invalid & step) != 0 && rt::report_float_errors(operation, rt::kInvalid) < 0) return -1;
    return 0;
}

// One record read for its histogram: the octave image (kept alive by `owner`) and the window in it.
struct RecordWindow {
    Ref owner;
    GreyImage grey;
    KeypointWindow window;
};

// What one call shares between its records.
struct DescriptorRun {
    PyObject* self;
    std::int64_t n_bin;
    HistogramLayout layout{0, 0};  // fixed by the first record
    std::vector<RecordWindow> windows;
};

int refuse_setting(const char* message) {
    PyErr_SetString(PyExc_MemoryError, message);
    return -1;
}

// A histogram beyond this machine's memory, which no record count could serve, is named by its
// setting: desc_bin_size when its bins alone are too many for it, else window_size. A smaller one that
// cannot be allocated now means memory is short, a plain MemoryError.
int reserve_layout(DescriptorRun& run, std::int64_t window_size) {
    const HistogramLayout layout{window_size, run.n_bin};
    if (run.layout.window_size != 0) {
        if (run.layout.window_size == window_size) return 0;
        PyErr_SetString(PyExc_ValueError, "window_size changed while the descriptors were computed");
        return -1;
    }
    // The working histogram holds (window_size + 1)^2 x n_bin cells of eight floats each: at least 2 x 2
    // cells, with the smallest window.
    if (4.0 * 8.0 * sizeof(float) * static_cast<double>(run.n_bin) > physical_memory())
        return refuse_setting("desc_bin_size is too small: its descriptor histograms cannot be allocated");
    const auto side = static_cast<std::size_t>(window_size + 1);
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(side, side, &bytes) ||
        __builtin_mul_overflow(bytes, static_cast<std::size_t>(run.n_bin), &bytes) ||
        __builtin_mul_overflow(bytes, 8 * sizeof(float), &bytes) || static_cast<double>(bytes) > physical_memory())
        return refuse_setting("window_size is too large: its descriptor histograms cannot be allocated");
    try {
        HistogramScratch().prepare(layout);  // each range of records has its own; this one proves the size
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    run.layout = layout;
    return 0;
}

// Reads one record's window into run.windows. The settings are read from self for each record, since
// reading a record may run code that changes them.
int read_window(DescriptorRun& run, PyObject* record) {
    PyObject* self = run.self;
    Ref pyramid(rt::attr(self, "gaussian_images"));
    if (!pyramid) return -1;
    Ref layer_index(rt::item_by_key(record, "layer_index"));
    if (!layer_index) return -1;
    Ref octave(PyObject_GetItem(pyramid.get(), layer_index.get()));
    if (!octave) return -1;
    Ref first(rt::item_by_index(octave.get(), 0));
    if (!first) return -1;
    Ref image(PyArray_FROM_OTF(first.get(), NPY_FLOAT32, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!image) return -1;
    auto* array = reinterpret_cast<PyArrayObject*>(image.get());
    if (PyArray_NDIM(array) != 2) {
        PyErr_Format(PyExc_ValueError, "the octave image must be two-dimensional, not %d-dimensional", PyArray_NDIM(array));
        return -1;
    }
    const GreyImage grey{static_cast<const float*>(PyArray_DATA(array)), PyArray_DIM(array, 0), PyArray_DIM(array, 1)};

    // Back to octave pixels: 1 / 2 ** layer_index, doubled for an enlarged first octave.
    Ref two(PyLong_FromLong(2)), one(PyLong_FromLong(1));
    if (!two || !one) return -1;
    Ref power(PyNumber_Power(two.get(), layer_index.get(), Py_None));
    if (!power) return -1;
    Ref scale(PyNumber_TrueDivide(one.get(), power.get()));
    if (!scale) return -1;
    Ref upsample(rt::attr(self, "upsample"));
    if (!upsample) return -1;
    const int enlarged = PyObject_IsTrue(upsample.get());
    if (enlarged < 0) return -1;
    if (enlarged) {
        scale.reset(PyNumber_Multiply(scale.get(), two.get()));
        if (!scale) return -1;
    }

    KeypointWindow window{};
    Ref point(rt::item_by_key(record, "point"));
    if (!point) return -1;
    Ref y(rt::item_by_index(point.get(), 1));
    if (!y) return -1;
    Ref row_value(PyNumber_Multiply(y.get(), scale.get()));
    Ref row(row_value ? round_object(row_value.get()) : nullptr);
    if (!row || as_clamped_int(row.get(), &window.row) < 0) return -1;
    Ref x(rt::item_by_index(point.get(), 0));
    if (!x) return -1;
    Ref col_value(PyNumber_Multiply(x.get(), scale.get()));
    Ref col(col_value ? round_object(col_value.get()) : nullptr);
    if (!col || as_clamped_int(col.get(), &window.col) < 0) return -1;
    Ref record_size(rt::item_by_key(record, "size"));
    if (!record_size) return -1;
    Ref size(PyNumber_Multiply(record_size.get(), scale.get()));
    if (!size) return -1;
    Ref record_angle(rt::item_by_key(record, "angle"));
    if (!record_angle) return -1;
    Ref full_circle(PyFloat_FromDouble(360.0));
    if (!full_circle) return -1;
    Ref angle(PyNumber_Subtract(full_circle.get(), record_angle.get()));
    if (!angle) return -1;

    Ref sigma_multiple(rt::attr(self, "sigma_multiple"));
    if (!sigma_multiple) return -1;
    Ref window_size_obj(rt::attr(self, "window_size"));
    if (!window_size_obj) return -1;
    Ref window_size_int(PyNumber_Index(window_size_obj.get()));
    if (!window_size_int) return -1;
    std::int64_t window_size = 0;
    if (as_clamped_int(window_size_int.get(), &window_size) < 0) return -1;
    if (window_size < 0) {
        PyErr_Format(PyExc_ValueError, "window_size must not be negative, got %lld", static_cast<long long>(window_size));
        return -1;
    }
    Ref cell_width(PyNumber_Multiply(sigma_multiple.get(), size.get()));
    if (!cell_width) return -1;
    const double width = PyFloat_AsDouble(cell_width.get());
    if (width == -1.0 && PyErr_Occurred()) return -1;
    window.cell_width = static_cast<float>(width);

    // The half diagonal of window_size + 1 cells, capped at the octave image's diagonal.
    const double reach = ((width * std::sqrt(2.0)) * static_cast<double>(window_size + 1)) * 0.5;
    const double diagonal = std::sqrt(static_cast<double>(grey.rows * grey.rows + grey.cols * grey.cols));
    if (round_half_even(diagonal < reach ? diagonal : reach, &window.radius) < 0) return -1;
    if (turn_back(angle.get(), &window) < 0) return -1;
    if (window_size == 0) {
        // The Gaussian weight's width is half a window; a window of no cells has none.
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return -1;
    }
    if (reserve_layout(run, window_size) < 0) return -1;
    run.windows.push_back({std::move(image), grey, window});
    return 0;
}

// The raw histograms of windows [first, last) into rows, one descriptor apart, shared among the
// threads; what each window kept and met into `tallies`.
void accumulate_windows(const DescriptorRun& run, std::size_t first, std::size_t last, float* rows,
                        std::vector<WindowTally>& tallies) {
    constexpr std::size_t kLeastWindows = 16;
    const std::size_t n = last - first, length = run.layout.descriptor_length();
    rt::parallel_for(n, share_of(n, kLeastWindows), [&](std::size_t begin, std::size_t end) {
        HistogramScratch scratch;
        scratch.prepare(run.layout);
        for (std::size_t i = first + begin; i < first + end; ++i)
            tallies[i] = accumulate_histogram(run.windows[i].grey, run.windows[i].window, run.layout, scratch,
                                              rows + i * length);
    });
}

// Normalises one raw histogram with the settings read now; a window that kept no sample (a keypoint
// outside the image interior) describes nothing and stays zeros.
int normalise(PyObject* self, float* row, std::size_t length) {
    Ref eps_obj(rt::attr(self, "eps"));
    if (!eps_obj) return -1;
    const double eps = PyFloat_AsDouble(eps_obj.get());
    if (eps == -1.0 && PyErr_Occurred()) return -1;
    Ref max_value(rt::attr(self, "max_value"));
    if (!max_value) return -1;
    double clip_above = 0.0;
    float clip_to = 0.0f;
    if (read_clip_level(max_value.get(), &clip_above, &clip_to) < 0) return -1;
    const bool invalid = normalise_descriptor(row, length, static_cast<float>(eps), clip_above, clip_to);
    return rt::report_float_errors("divide", invalid ? rt::kInvalid : 0);
}

// round(2 * pi / desc_bin_size), which must leave at least one bin.
int count_orientation_bins(PyObject* self, std::int64_t* n_bin) {
    Ref bin_size(rt::attr(self, "desc_bin_size"));
    if (!bin_size) return -1;
    Ref full_turn(PyFloat_FromDouble(2 * kPi));
    if (!full_turn) return -1;
    Ref ratio(PyNumber_TrueDivide(full_turn.get(), bin_size.get()));
    if (!ratio) return -1;
    Ref bins(round_object(ratio.get()));
    if (!bins) return -1;
    const long long value = PyLong_AsLongLong(bins.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    if (value < 1) {
        PyErr_Format(PyExc_ValueError,
                     "desc_bin_size must leave at least one orientation bin (0 < desc_bin_size < 4 * pi), got %R",
                     bin_size.get());
        return -1;
    }
    *n_bin = value;
    return 0;
}

}  // namespace

PyObject* desc_body(PyObject* const* args) {
    const rt::Args<desc_params> arg(args);
    PyObject* keypoints = arg.get<"keypoints">();
    DescriptorRun run{arg.get<"self">(), 0, {0, 0}, {}};
    if (count_orientation_bins(run.self, &run.n_bin) < 0) return nullptr;
    if (PyList_GET_SIZE(keypoints) == 0) {
        npy_intp empty = 0;
        return PyArray_ZEROS(1, &empty, NPY_FLOAT64, 0);
    }
    // The records may run code while being read, so the list is indexed afresh each time. A record
    // that cannot be read ends the list; its error is raised after the rows before it are done, while
    // Ctrl-C is raised at once.
    Ref failed_type, failed_value, failed_traceback;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keypoints); ++i) {
        if (check_signals_before(i) < 0) return nullptr;
        Ref record(Py_NewRef(PyList_GET_ITEM(keypoints, i)));
        if (read_window(run, record.get()) < 0) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            failed_type.reset(type);
            failed_value.reset(value);
            failed_traceback.reset(traceback);
            break;
        }
    }
    const std::size_t count = run.windows.size(), length = run.layout.descriptor_length();
    npy_intp dims[2] = {static_cast<npy_intp>(count), static_cast<npy_intp>(length)};
    // One row is smaller than the histogram reserve_layout allocated, so a failure here is the
    // records' count: NumPy's own error says so.
    Ref descs(PyArray_ZEROS(2, dims, NPY_FLOAT32, 0));
    if (!descs) return nullptr;
    auto* rows = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(descs.get())));
    std::vector<WindowTally> tallies(count);
    // In pieces of some milliseconds' work, with the interpreter's pending signals (Ctrl-C) looked at
    // in between.
    constexpr std::size_t kPieceWindows = 4096;
    for (std::size_t first = 0; first < count; first += kPieceWindows) {
        const std::size_t last = std::min(count, first + kPieceWindows);
        if (!without_gil([&] { accumulate_windows(run, first, last, rows, tallies); })) return PyErr_NoMemory();
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
    // Each record's reports come in the order of its steps, the normalisation's division last.
    for (std::size_t i = 0; i < count; ++i) {
        if (check_signals_before(static_cast<Py_ssize_t>(i)) < 0) return nullptr;
        if (report_invalid_steps(tallies[i].invalid) < 0) return nullptr;
        if (tallies[i].kept != 0 && normalise(run.self, rows + i * length, length) < 0) return nullptr;
    }
    if (failed_type) {
        PyErr_Restore(failed_type.release(), failed_value.release(), failed_traceback.release());
        return nullptr;
    }
    return descs.release();
}

}  // namespace ordano::sift
