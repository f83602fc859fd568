// is_extreme natively for the arrays the window test covers, through NumPy rolls otherwise; SIFT.extreme
// natively while the global is_extreme is the module's own, through it otherwise.
#include "candidates.h"

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "extrema.h"
#include "native_work.h"
#include "ordano/runtime/numpy.h"
#include "ordano/runtime/runtime.h"
#include "state.h"
#include <numpy/arrayscalars.h>

namespace ordano::sift {

namespace {

using rt::Ref;

// The whole-array formulation, for inputs the native window test does not cover (other dtypes,
// array subclasses, shapes that only broadcast, negative radii).
PyObject* is_extreme_by_rolls(PyObject* image, PyObject* ref, PyObject* radius) {
    // The result starts as an all-True boolean array shaped like image and is and-ed with image >=
    // ref rolled by every (i, j) in range(-radius, radius + 1) squared. With radius 1 that is nine
    // rolls, (0, 0) included, so a pixel must be at least every value of its 3×3 window in ref.
    // numpy.roll wraps around, so edge pixels are compared with the opposite edge. A negative
    // radius gives an empty range, and the all-True array comes back unchanged.
    Ref ones_like(rt::global_attr("numpy", "ones_like"));
    if (!ones_like) return nullptr;
    Ref ones(rt::call(ones_like.get(), {image}));
    if (!ones) return nullptr;
    Ref result(rt::call_method(ones.get(), "astype", {reinterpret_cast<PyObject*>(&PyBool_Type)}));
    if (!result) return nullptr;
    Ref low(PyNumber_Negative(radius));
    Ref one(PyLong_FromLong(1));
    if (!low || !one) return nullptr;
    Ref high(PyNumber_Add(radius, one.get()));
    if (!high) return nullptr;
    // A range object can be iterated again, so each row shift i takes a fresh inner iterator over
    // the same shifts.
    Ref shifts(rt::call(state.builtin_range, {low.get(), high.get()}));
    if (!shifts) return nullptr;
    Ref axes(Py_BuildValue("(ii)", -2, -1));
    if (!axes) return nullptr;
    Ref outer(PyObject_GetIter(shifts.get()));
    if (!outer) return nullptr;
    while (Ref i{PyIter_Next(outer.get())}) {
        Ref inner(PyObject_GetIter(shifts.get()));
        if (!inner) return nullptr;
        while (Ref j{PyIter_Next(inner.get())}) {
            Ref roll(rt::global_attr("numpy", "roll"));
            Ref shift(PyTuple_Pack(2, i.get(), j.get()));
            if (!roll || !shift) return nullptr;
            // axis=(-2, -1) shifts only the last two axes, so any leading axes of a stack all move
            // alike.
            Ref rolled(rt::call(roll.get(), {ref, shift.get()}, {{"axis", axes.get()}}));
            if (!rolled) return nullptr;
            Ref ge(PyObject_RichCompare(image, rolled.get(), Py_GE));
            if (!ge) return nullptr;
            result.reset(PyNumber_And(result.get(), ge.get()));
            if (!result) return nullptr;
        }
        // PyIter_Next returns null both at the end and on failure; the pending exception tells the
        // two apart.
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

}  // namespace

// A None ref_image compares the image with itself. The shape check acts as an assert and runs only
// while assertions are enabled. The radius reaches window_test as a long long: one above that
// range arrives as LLONG_MAX and one below it as -1. A result, or a null with `handled` set, is
// returned as it is. A null with `handled` clear sends the original arguments through the roll
// formulation.
PyObject* is_extreme_body(PyObject* const* args) {
    const rt::Args<is_extreme_params> arg(args);
    PyObject *image = arg.get<"image">(), *ref = arg.get<"ref_image">(), *radius = arg.get<"radius">();
    if (ref == Py_None) {
        ref = image;
    } else if (rt::assertions_enabled()) {
        Ref ref_shape(rt::attr(ref, "shape"));
        if (!ref_shape) return nullptr;
        Ref image_shape(rt::attr(image, "shape"));
        if (!image_shape) return nullptr;
        const int same = PyObject_RichCompareBool(ref_shape.get(), image_shape.get(), Py_EQ);
        if (same < 0 || rt::check_assert(same) < 0) return nullptr;
    }
    int overflow = 0;
    // For an out-of-range int this returns -1 with `overflow` set and no exception, so only a
    // pending exception marks a failure.
    const long long r = PyLong_AsLongLongAndOverflow(radius, &overflow);
    if (r == -1 && PyErr_Occurred()) return nullptr;
    bool handled = false;
    PyObject* result = window_test(image, ref, overflow > 0 ? LLONG_MAX : overflow < 0 ? -1 : r, &handled);
    if (handled || result) return result;
    return is_extreme_by_rolls(image, ref, radius);
}

namespace {

// numpy.floor(0.5 * self.threshold * 255), the contrast cut in grey levels.
PyObject* contrast_cut(PyObject* self) {
    // The products run left to right in Python arithmetic, as the expression reads: threshold 0.04
    // gives 0.5 * 0.04 = 0.02, then 0.02 * 255 = 5.1, and numpy.floor gives 5.0. The attribute is
    // read afresh at each call.
    Ref threshold(rt::attr(self, "threshold"));
    Ref half(PyFloat_FromDouble(0.5)), grey(PyLong_FromLong(255));
    if (!threshold || !half || !grey) return nullptr;
    Ref scaled(PyNumber_Multiply(half.get(), threshold.get()));
    if (!scaled) return nullptr;
    scaled.reset(PyNumber_Multiply(scaled.get(), grey.get()));
    Ref floor(scaled ? rt::global_attr("numpy", "floor") : nullptr);
    return floor ? rt::call(floor.get(), {scaled.get()}) : nullptr;
}

// An intp scalar, as numpy.where's arrays give when iterated: made directly where intp is C long.
PyObject* intp_scalar(npy_intp v) {
    // The branch is chosen at compile time; either way the result is a numpy scalar of the intp
    // type holding v.
    if constexpr (NPY_SIZEOF_INTP == NPY_SIZEOF_LONG) {
        PyObject* s = PyArrayScalar_New(Long);
        if (s) PyArrayScalar_ASSIGN(s, Long, v);
        return s;
    } else {
        Ref intp(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_INTP)));
        return intp ? PyArray_Scalar(&v, reinterpret_cast<PyArray_Descr*>(intp.get()), nullptr) : nullptr;
    }
}

// [(image_index, row, col), ...] with Python int image indices and intp scalars for row and col,
// as zip over numpy.where's arrays gives them.
PyObject* candidate_list(const std::vector<std::array<npy_intp, 3>>& found) {
    // The list is made at full length, and each tuple is stored before its items are filled. An
    // early return therefore frees every object made so far through the list's own reference.
    Ref list(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!list) return nullptr;
    Ref index;
    for (size_t i = 0; i < found.size(); ++i) {
        const npy_intp centre = found[i][0];
        // Candidates of one centre are adjacent, so consecutive triples share one Python int for
        // the image index, and a new one is made only when the centre changes.
        if (i == 0 || centre != found[i - 1][0]) index.reset(PyLong_FromSsize_t(centre));
        if (!index) return nullptr;
        PyObject* triple = PyTuple_New(3);
        if (!triple) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), triple);
        PyTuple_SET_ITEM(triple, 0, Py_NewRef(index.get()));
        for (int k = 1; k < 3; ++k) {
            PyObject* scalar = intp_scalar(found[i][k]);
            if (!scalar) return nullptr;
            PyTuple_SET_ITEM(triple, k, scalar);
        }
    }
    return list.release();
}

// What one centre image of the octave is scanned with: its cuts and the rows and columns its margin keeps.
struct CentreScan {
    npy_intp centre;
    double cut_max, cut_min;
    Span rows, cols;
};

// The settings of every centre, read on this thread as the scan of each would read them.
int read_centre_scans(PyObject* self, const OctaveStack& dog, std::vector<CentreScan>* scans) {
    // Centres run from 1 to depth - 2, so each has a layer below and a layer above: depth 5 gives
    // centres 1, 2 and 3. contrast_cut is evaluated twice per centre, once for maxima and once for
    // minima, as extreme_by_arrays does. border_width is also read per centre, all before any
    // thread starts.
    for (npy_intp centre = 1; centre + 1 < dog.depth; ++centre) {
        Ref cut_max(contrast_cut(self));
        Ref cut_min(cut_max ? contrast_cut(self) : nullptr);
        if (!cut_min) return -1;
        const double high = PyFloat_AsDouble(cut_max.get()), low = PyFloat_AsDouble(cut_min.get());
        if (PyErr_Occurred()) return -1;
        Ref border(rt::attr(self, "border_width"));
        long long b = 0;
        if (!border || rt::as_clamped_index(border.get(), kWidestExtent, &b) < 0) return -1;
        scans->push_back({centre, high, low, kept_by_margin(dog.rows, b), kept_by_margin(dog.cols, b)});
    }
    return 0;
}

// Scans the rows of all centres, one after another, shared among the threads; each range of rows
// collects its own candidates and the ranges are joined in scan order.
std::vector<std::array<npy_intp, 3>> scan_centres(const OctaveStack& dog, const std::vector<CentreScan>& scans) {
    // Example: two centres whose rows span 3 to 7 give starts {0, 4, 8} and n = 8. A span whose
    // end lies before its begin counts as zero rows.
    std::vector<size_t> starts{0};  // index of each centre's first row in the sequence of all rows
    for (const CentreScan& scan : scans)
        starts.push_back(starts.back() + static_cast<size_t>(std::max<npy_intp>(scan.rows.end - scan.rows.begin, 0)));
    const size_t n = starts.back();
    constexpr npy_intp kLeastPixels = 65536;
    // The grain aims at about 65536 pixels per piece: 512 columns give 128 rows before share_of
    // adjusts the value by n. Each piece writes only to its own slot, ranges[begin / grain], which
    // relies on parallel_for starting its pieces at multiples of grain.
    const size_t grain = share_of(n, static_cast<size_t>(std::max<npy_intp>(1, kLeastPixels / std::max<npy_intp>(dog.cols, 1))));
    std::vector<std::vector<std::array<npy_intp, 3>>> ranges(n == 0 ? 0 : (n + grain - 1) / grain);
    rt::parallel_for(n, grain, [&](size_t begin, size_t end) {
        std::vector<std::pair<npy_intp, npy_intp>> found;
        std::vector<std::array<npy_intp, 3>>& out = ranges[begin / grain];
        for (size_t t = begin; t < end;) {
            // upper_bound finds the last start not above t, which belongs to the centre whose rows
            // hold t: with starts {0, 4, 8} and t = 5 that is entry 1, at its second row. A centre
            // with no rows shares its start with the next one and is passed over. A piece that
            // crosses into the next centre is cut at starts[k + 1] and scanned in two calls.
            const size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), t) - starts.begin()) - 1;
            const size_t stop = std::min(end, starts[k + 1]);
            const CentreScan& scan = scans[k];
            const npy_intp first = scan.rows.begin + static_cast<npy_intp>(t - starts[k]);
            found.clear();
            scan_extrema(dog, scan.centre, scan.cut_max, scan.cut_min,
                         {first, first + static_cast<npy_intp>(stop - t)}, scan.cols, &found);
            for (const auto& [row, col] : found) out.push_back({scan.centre, row, col});
            t = stop;
        }
    });
    // The slots are joined in index order, so the list follows the row sequence whatever order the
    // threads finished in.
    std::vector<std::array<npy_intp, 3>> all;
    for (const auto& range : ranges) all.insert(all.end(), range.begin(), range.end());
    return all;
}

// `owner` keeps the stack that load_stack views alive. All Python reads happen in
// read_centre_scans while the GIL is held. The scan runs without the GIL, and a false return from
// without_gil is reported as MemoryError. The triples become Python objects only after the GIL is
// back.
PyObject* extreme_native(PyObject* self, PyObject* dog_image) {
    Ref owner;
    OctaveStack dog;
    if (load_stack(dog_image, &owner, &dog, "the octave's difference stack") < 0) return nullptr;
    std::vector<CentreScan> scans;
    if (read_centre_scans(self, dog, &scans) < 0) return nullptr;
    std::vector<std::array<npy_intp, 3>> all;
    if (!without_gil([&] { all = scan_centres(dog, scans); })) return PyErr_NoMemory();
    return candidate_list(all);
}

// The whole-array formulation through the global is_extreme, for a rebound is_extreme or a stack
// that is not a float32 array.
PyObject* extreme_by_arrays(PyObject* self, PyObject* dog_image, PyObject* is_extreme) {
    // The three iterators walk dog_image, dog_image[1:] and dog_image[2:] together, as zip over
    // them would. Each step thus sees a layer, the next one as centre, and the one after that. A
    // five-layer stack gives three steps, image_index 0 to 2.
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
        // Each next is requested only after the previous iterator produced an item, just as zip
        // stops at the first exhausted iterator without advancing the others.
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
        // Minima are found as maxima of the negated layers. -centre > cut means centre < -cut, and
        // dominating the negated windows means lying at or below the original ones.
        Ref neg_dog(PyNumber_Negative(dog.get()));
        Ref neg_lower(neg_dog ? PyNumber_Negative(lower.get()) : nullptr);
        Ref neg_upper(neg_lower ? PyNumber_Negative(upper.get()) : nullptr);
        if (!neg_upper) return nullptr;
        Ref minima(half(neg_dog.get(), neg_lower.get(), neg_upper.get()));
        if (!minima) return nullptr;
        Ref extreme(PyNumber_Or(maxima.get(), minima.get()));
        if (!extreme) return nullptr;
        // A truthy border_width b sets the first and last b rows and columns to False: b = 3
        // clears [:3], [-3:], [:, :3] and [:, -3:]. A zero width is skipped, since [-0:] would
        // cover the whole map.
        Ref b(rt::attr(self, "border_width"));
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
        Ref where(rt::global_attr("numpy", "where"));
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
        // The centre of this step is dog_image[image_index + 1], so that is the index each triple
        // records.
        Ref index(PyLong_FromLong(image_index + 1));
        if (!index) return nullptr;
        // Each item holds one element per axis of numpy.where's result. Unpacking it into two
        // needs a two-dimensional map, as `for row, col in zip(...)` would.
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
            Ref pair[2];  // row, col
            if (rt::unpack(item.get(), 2, pair) < 0) return nullptr;
            Ref triple(PyTuple_Pack(3, index.get(), pair[0].get(), pair[1].get()));
            if (!triple || PyList_Append(extremes.get(), triple.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return extremes.release();
}

}  // namespace

// The native path is taken only when the global is_extreme is still the very function object the
// module made and the stack is an exact ndarray, float32 and three-dimensional. Anything else,
// including a subclass or a rebound is_extreme, goes through the whole-array form with whatever
// is_extreme the global holds.
PyObject* extreme_body(PyObject* const* args) {
    const rt::Args<extreme_params> arg(args);
    PyObject *self = arg.get<"self">(), *layer_index = arg.get<"layer_index">();
    Ref stacks(rt::attr(self, "dog_images"));
    Ref dog_image(stacks ? PyObject_GetItem(stacks.get(), layer_index) : nullptr);
    if (!dog_image) return nullptr;
    Ref is_extreme(rt::global("is_extreme"));
    if (!is_extreme) return nullptr;
    const bool native = is_extreme.get() == state.own_is_extreme && PyArray_CheckExact(dog_image.get()) &&
                        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(dog_image.get())) == NPY_FLOAT32 &&
                        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(dog_image.get())) == 3;
    return native ? extreme_native(self, dog_image.get()) : extreme_by_arrays(self, dog_image.get(), is_extreme.get());
}

}  // namespace ordano::sift
