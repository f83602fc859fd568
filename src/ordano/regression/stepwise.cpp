#include "stepwise.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "kernels.h"
#include "least_squares.h"
#include "ordano/runtime/pybind_ops.h"

namespace ordano::linear {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using rt::Ref;

using rt::pyb::compare;
using rt::pyb::global;
using rt::pyb::steal;
using rt::pyb::truth;

bool equals(py::handle a, const char* text) { return truth(compare(a, py::str(text), Py_EQ)); }
py::object all_rows() { return steal(PySlice_New(nullptr, nullptr, nullptr)); }
py::object last_entries(Py_ssize_t count) {
    return steal(PySlice_New(py::int_(-count).ptr(), nullptr, nullptr));
}

std::vector<int64_t> int_values(py::handle array) {
    Ref values(PyArray_FROM_OTF(array.ptr(), NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!values) throw py::error_already_set();
    auto* a = reinterpret_cast<PyArrayObject*>(values.get());
    const auto* data = static_cast<const int64_t*>(PyArray_DATA(a));
    return std::vector<int64_t>(data, data + PyArray_SIZE(a));
}

// What every step reads: the arguments after their conversion on entry.
struct Selection {
    py::object numpy, X_wise, y, X_fix, bias, method, optby, t_prob_upper, bounds, eps;
    bool forward = true;
    Py_ssize_t n_wise = 0;
};

// The column sets of one step's candidates, flattened row by row (m × s).
struct Candidates {
    std::vector<int64_t> sets;
    Py_ssize_t m = 0, s = 0;
};

Candidates candidates_of(const std::vector<int64_t>& index, bool forward, Py_ssize_t n_wise) {
    Candidates c;
    if (forward) {
        std::vector<bool> present(n_wise, false);
        for (int64_t v : index)
            if (v >= 0 && v < n_wise) present[v] = true;
        c.s = static_cast<Py_ssize_t>(index.size()) + 1;
        for (Py_ssize_t i = 0; i < n_wise; ++i) {
            if (present[i]) continue;
            c.sets.insert(c.sets.end(), index.begin(), index.end());
            c.sets.push_back(i);
            ++c.m;
        }
    } else {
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

// `indices` as numpy.array makes it from the step's column sets: int64 rows, or float64 when the
// sets are empty (the last backward step), since NumPy cannot tell the type of empty lists.
py::object indices_array(const Candidates& c) {
    npy_intp dims[2] = {c.m, c.s};
    const int type = c.s == 0 ? NPY_DOUBLE : NPY_INT64;
    py::object array = steal(PyArray_SimpleNew(2, dims, type));
    if (type == NPY_INT64)
        std::copy(c.sets.begin(), c.sets.end(),
                  static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr()))));
    return array;
}

// The step's designs stacked by list comprehensions and numpy.array, for an ols that is not ours.
py::object stacked_designs(const Selection& sel, py::handle index) {
    py::object np = sel.numpy;
    py::list designs;
    if (sel.forward) {
        py::object current = sel.X_wise[py::make_tuple(all_rows(), index)];
        for (Py_ssize_t i = 0; i < sel.n_wise; ++i) {
            py::int_ column(i);
            const int present = PySequence_Contains(index.ptr(), column.ptr());
            if (present < 0) throw py::error_already_set();
            if (present) continue;
            designs.append(np.attr("c_")[py::make_tuple(current, sel.X_wise[py::make_tuple(all_rows(), column)])]);
        }
    } else {
        for (py::handle removed : index) {
            py::list kept;
            for (py::handle v : index)
                if (truth(compare(v, removed, Py_NE))) kept.append(v);
            designs.append(sel.X_wise[py::make_tuple(all_rows(), kept)]);
        }
    }
    if (!sel.X_fix.is_none())
        for (size_t j = 0; j < py::len(designs); ++j)
            designs[j] = np.attr("c_")[py::make_tuple(sel.X_fix, designs[j])];
    return np.attr("array")(designs);
}

// Candidate designs as column subsets of one matrix Z = [ones, X_fix, X_wise], whose normal
// equations are summed once: each candidate's XᵀX and Xᵀy are sub-blocks of Z's.
class ColumnSubsets final : public DesignSource {
public:
    // Builds Z, its normal equations and the response; -1 with an exception set on failure.
    int prepare(const Selection& sel) {
        if (load_response(sel.y.ptr(), &y_) < 0) return -1;
        Ref wise(reinterpret_cast<PyObject*>(as_real_array(sel.X_wise.ptr(), "X")));
        if (!wise) return -1;
        Ref fix;
        if (!sel.X_fix.is_none()) {
            // numpy.c_ makes a 1-D X_fix one column, as in the designs it joins.
            Ref joined(PyObject_GetItem(sel.numpy.attr("c_").ptr(), py::make_tuple(sel.X_fix).ptr()));
            if (!joined) return -1;
            fix.reset(reinterpret_cast<PyObject*>(as_real_array(joined.get(), "X")));
            if (!fix) return -1;
        }
        n_ = y_.n;
        for (const Ref* part : {&fix, &wise}) {
            if (!*part) continue;
            auto* a = reinterpret_cast<PyArrayObject*>(part->get());
            if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 0) != n_) {
                PyErr_Format(PyExc_ValueError,
                             "X_wise and X_fix must be two-dimensional with one row per observation of y (%zd)", n_);
                return -1;
            }
        }
        fixed_ = fix ? PyArray_DIM(reinterpret_cast<PyArrayObject*>(fix.get()), 1) : 0;
        q_ = 1 + fixed_ + PyArray_DIM(reinterpret_cast<PyArrayObject*>(wise.get()), 1);
        npy_intp dims[2] = {q_, n_};
        z_.reset(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
        npy_intp n_dims[1] = {n_};
        fitted_.reset(PyArray_SimpleNew(1, n_dims, NPY_DOUBLE));
        if (!z_ || !fitted_) return -1;
        z_data_ = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(z_.get())));
        fitted_data_ = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(fitted_.get())));
        std::fill(z_data_, z_data_ + n_, 1.0);
        Py_ssize_t column = 1;
        for (const Ref* part : {&fix, &wise}) {
            if (!*part) continue;
            Ref doubles(PyArray_FROM_OTF(part->get(), NPY_DOUBLE, NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
            if (!doubles) return -1;
            auto* a = reinterpret_cast<PyArrayObject*>(doubles.get());
            const char* data = static_cast<const char*>(PyArray_DATA(a));
            for (npy_intp c = 0; c < PyArray_DIM(a, 1); ++c, ++column)
                for (Py_ssize_t i = 0; i < n_; ++i)
                    z_data_[column * n_ + i] =
                        *reinterpret_cast<const double*>(data + i * PyArray_STRIDE(a, 0) + c * PyArray_STRIDE(a, 1));
        }
        const Py_ssize_t stride = padded(q_);
        gram_.assign(gram_size(q_), 0.0);
        std::vector<double> rows(kBlockRows * stride, 0.0);
        double y_sum = 0.0;
        Py_BEGIN_ALLOW_THREADS
        for (Py_ssize_t first = 0; first < n_; first += kBlockRows) {
            const Py_ssize_t count = std::min(kBlockRows, n_ - first);
            for (Py_ssize_t r = 0; r < count; ++r)
                for (Py_ssize_t c = 0; c < q_; ++c) rows[r * stride + c] = z_data_[c * n_ + first + r];
            accumulate_rows(rows.data(), stride, count, q_, y_.data + first, gram_.data(), &y_sum);
        }
        Py_END_ALLOW_THREADS
        return 0;
    }

    // What ols would return for the stacked designs of these candidates.
    PyObject* fit_step(const Candidates& c, bool bias, double eps) {
        p_ = bias + fixed_ + c.s;
        columns_.clear();
        for (Py_ssize_t j = 0; j < c.m; ++j) {
            if (bias) columns_.push_back(0);
            for (Py_ssize_t f = 0; f < fixed_; ++f) columns_.push_back(1 + f);
            for (Py_ssize_t v = 0; v < c.s; ++v) columns_.push_back(1 + fixed_ + c.sets[j * c.s + v]);
        }
        FitShape shape;
        shape.leading = {c.m};
        shape.models = c.m;
        shape.n = n_;
        shape.k = fixed_ + c.s;
        shape.p = p_;
        return fit(*this, shape, y_, eps);
    }

    void normal_equations(Py_ssize_t j, double* gram, double* xty, double* sums) override {
        const Py_ssize_t* cols = columns_.data() + j * p_;
        const Py_ssize_t stride = padded(q_);
        const double* response_row = gram_.data() + (stride + 1) * stride;
        for (Py_ssize_t a = 0; a < p_; ++a) {
            for (Py_ssize_t b = a; b < p_; ++b) {
                const Py_ssize_t lo = std::min(cols[a], cols[b]), hi = std::max(cols[a], cols[b]);
                gram[a * p_ + b] = gram_[lo * stride + hi];
            }
            xty[a] = response_row[cols[a]];
            sums[a] = gram_[cols[a]];  // row 0 of Z's normal equations: the ones column
        }
    }

    void residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr) override {
        const Py_ssize_t* cols = columns_.data() + j * p_;
        std::fill(fitted_data_, fitted_data_ + n_, 0.0);
        for (Py_ssize_t a = 0; a < p_; ++a) add_column(z_data_ + cols[a] * n_, n_, coef[a], fitted_data_);
        *sse = *ssr = 0.0;
        linear::residual_sums(fitted_data_, y_.data, n_, y_mean, sse, ssr);
    }

    void design_columns(Py_ssize_t j, double* columns, Py_ssize_t stride) override {
        const Py_ssize_t* cols = columns_.data() + j * p_;
        for (Py_ssize_t a = 0; a < p_; ++a)
            std::copy(z_data_ + cols[a] * n_, z_data_ + (cols[a] + 1) * n_, columns + a * stride);
    }

private:
    Response y_;
    Ref z_, fitted_;  // NumPy arrays, so that memory tracing sees them
    double* z_data_ = nullptr;
    double* fitted_data_ = nullptr;
    std::vector<double> gram_;  // Z's normal equations, in the layout of accumulate_rows
    std::vector<Py_ssize_t> columns_;
    Py_ssize_t n_ = 0, q_ = 0, fixed_ = 0, p_ = 0;
};

// The candidates a step may choose from.
py::object allowed(const Selection& sel, py::handle result, py::handle indices, py::handle current,
                   py::handle index, Py_ssize_t m) {
    py::object np = sel.numpy;
    py::object builtin_bool = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    const bool bounded = !sel.bounds.is_none();
    if (sel.forward) {
        // The variable each candidate adds is its last coefficient.
        py::object last = py::make_tuple(all_rows(), -1);
        py::object filt = np.attr("ones")(m).attr("astype")(builtin_bool);
        filt = filt & compare(result["p_value"][last], sel.t_prob_upper, Py_LE);
        if (bounded) {
            py::object added = indices[last];
            py::object coef = result["coef"][last];
            filt = filt & compare(coef, sel.bounds[py::make_tuple(added, 0)], Py_GE);
            filt = filt & compare(coef, sel.bounds[py::make_tuple(added, 1)], Py_LE);
        }
        return filt;
    }
    // Backward: a candidate is allowed when the current model flags the variable it removes.
    py::object tail = last_entries(py::len(index));
    py::object P = current["p_value"][tail], C = current["coef"][tail];
    py::object filt = np.attr("zeros")(m).attr("astype")(builtin_bool);
    filt = filt | compare(P, sel.t_prob_upper, Py_GT);
    if (bounded) {
        filt = filt | compare(C, sel.bounds[py::make_tuple(index, 0)], Py_LT);
        filt = filt | compare(C, sel.bounds[py::make_tuple(index, 1)], Py_GT);
    }
    if (!truth(filt.attr("any")())) filt = np.attr("ones")(m).attr("astype")(builtin_bool);
    return filt;
}

py::object choose(const Selection& sel, py::handle result, py::handle filt) {
    py::object R2 = result["R2_adj"][filt];
    py::object F = result["F"][filt];
    if (equals(sel.optby, "R2")) return R2.attr("argmax")();
    if (equals(sel.optby, "F")) return F.attr("argmax")();
    if (equals(sel.optby, "both")) {
        py::int_ one(1);
        py::object R2F = (R2 - R2.attr("mean")()) / (R2.attr("std")() + one) +
                         (F - F.attr("mean")()) / (F.attr("std")() + one);
        return R2F.attr("argmax")();
    }
    throw py::value_error("optby error, must be R2, F or both");
}

py::list select(Selection& sel, const OwnOls& own_ols) {
    py::object np = sel.numpy;
    py::object shape = sel.X_wise.attr("shape");
    PyObject* sizes[2];
    if (rt::unpack(shape.ptr(), 2, sizes) < 0) throw py::error_already_set();
    py::object n = steal(sizes[0]), n_wise = steal(sizes[1]);
    sel.n_wise = n_wise.cast<Py_ssize_t>();

    py::object design, index;
    if (equals(sel.method, "forward")) {
        sel.forward = true;
        design = np.attr("empty")(py::make_tuple(n, 0));
        index = np.attr("array")(py::list(), "dtype"_a = "int32");
    } else if (equals(sel.method, "backward")) {
        sel.forward = false;
        design = sel.X_wise;
        index = np.attr("arange")(n_wise);
    } else {
        throw py::value_error("method error, must be forward or backward");
    }
    if (!sel.X_fix.is_none()) design = np.attr("c_")[py::make_tuple(sel.X_fix, design)];
    py::object start = global("ols")(design, sel.y, "bias"_a = sel.bias, "eps"_a = sel.eps);
    start["index"] = index;
    py::list detail;
    detail.append(start);

    ColumnSubsets subsets;
    bool prepared = false;
    for (;;) {
        py::object current = detail[py::len(detail) - 1];
        index = current["index"];
        const Py_ssize_t size = py::len(index);
        if (sel.forward ? size >= sel.n_wise : size <= 0) break;
        const Candidates candidates = candidates_of(int_values(index), sel.forward, sel.n_wise);
        py::object indices = indices_array(candidates);

        // Read at each step: a rebinding of the module's ols is honoured, and only its own function
        // is fitted natively.
        py::object ols = global("ols");
        py::object result;
        if (ols.ptr() == own_ols.function) {
            const bool with_bias = truth(sel.bias);
            prepared = prepared || subsets.prepare(sel) == 0;
            PyObject* fitted = prepared ? subsets.fit_step(candidates, with_bias, sel.eps.cast<double>()) : nullptr;
            if (!fitted) rt::add_traceback(own_ols.decl->qualified_name(), own_ols.decl->line);
            result = steal(fitted);
        } else {
            result = ols(stacked_designs(sel, index), sel.y, "bias"_a = sel.bias, "eps"_a = sel.eps);
        }
        result["index"] = indices;

        py::object filt = allowed(sel, result, indices, current, index, candidates.m);
        if (!truth(filt.attr("any")())) break;
        py::object idx = choose(sel, result, filt);
        for (py::handle key : py::list(result.attr("keys")())) {
            py::object value = result[key];
            if (PyArray_Check(value.ptr())) result[key] = value[filt][idx];
        }
        detail.append(result);
    }
    return detail;
}

}  // namespace

PyObject* stepwise(PyObject* const* args, const OwnOls& own_ols) {
    auto arg = [&](int i) { return py::reinterpret_borrow<py::object>(args[i]); };
    Selection sel;
    sel.numpy = global("numpy");
    sel.X_wise = arg(0);
    sel.y = arg(1);
    sel.X_fix = arg(2);
    sel.bias = arg(3);
    sel.method = arg(4);
    sel.optby = arg(5);
    sel.t_prob_upper = arg(6);
    sel.bounds = args[7] == Py_None ? py::none() : sel.numpy.attr("array")(arg(7));
    sel.eps = arg(8);
    return select(sel, own_ols).release().ptr();
}

}  // namespace ordano::linear
