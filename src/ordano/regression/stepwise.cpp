#include "stepwise.h"

#include <cstdint>
#include <string>
#include <vector>

#include "kernels.h"
#include "least_squares.h"

namespace ordano::linear {
namespace {

using rt::Ref;

// `if a == "text":`: 1, 0, or -1 with an exception set.
int equals(PyObject* a, const char* text) {
    Ref str(PyUnicode_FromString(text));
    Ref equal(str ? PyObject_RichCompare(a, str.get(), Py_EQ) : nullptr);
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

// `if value:` for a new reference: 1, 0, or -1 with an exception set (also when value is null).
int truth(Ref value) { return value ? PyObject_IsTrue(value.get()) : -1; }

// obj[key][index] for a str key.
PyObject* item_at(PyObject* obj, const char* key, PyObject* index) {
    Ref values(PyMapping_GetItemString(obj, key));
    return values ? PyObject_GetItem(values.get(), index) : nullptr;
}

// obj[a, b].
PyObject* item2(PyObject* obj, PyObject* a, PyObject* b) {
    Ref key(PyTuple_Pack(2, a, b));
    return key ? PyObject_GetItem(obj, key.get()) : nullptr;
}

// obj[:, b].
PyObject* columns(PyObject* obj, PyObject* b) {
    Ref all_rows(PySlice_New(nullptr, nullptr, nullptr));
    return all_rows ? item2(obj, all_rows.get(), b) : nullptr;
}

// numpy.c_[a, b], with numpy.c_ read once the operands are made.
PyObject* joined_columns(PyObject* numpy, PyObject* a, PyObject* b) {
    Ref key(PyTuple_Pack(2, a, b));
    Ref c_(key ? PyObject_GetAttrString(numpy, "c_") : nullptr);
    return c_ ? PyObject_GetItem(c_.get(), key.get()) : nullptr;
}

// numpy.<make>(m).astype(bool).
PyObject* flags(PyObject* numpy, const char* make, Py_ssize_t m) {
    Ref count(PyLong_FromSsize_t(m));
    Ref made(count ? rt::call_method(numpy, make, {count.get()}) : nullptr);
    return made ? rt::call_method(made.get(), "astype", {reinterpret_cast<PyObject*>(&PyBool_Type)}) : nullptr;
}

// filt = filt <join> (values <op> limit), for operands that may have failed; false with an
// exception set.
bool combine(Ref& filt, binaryfunc join, PyObject* values, PyObject* limit, int op) {
    if (!values || !limit) return false;
    Ref test(PyObject_RichCompare(values, limit, op));
    if (!test) return false;
    filt.reset(join(filt.get(), test.get()));
    return bool(filt);
}

// obj.method() as a new reference.
PyObject* call0(PyObject* obj, const char* method) { return rt::call_method(obj, method, {}); }

int int_values(PyObject* array, std::vector<int64_t>* out) {
    Ref values(PyArray_FROM_OTF(array, NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    if (!values) return -1;
    auto* a = reinterpret_cast<PyArrayObject*>(values.get());
    const auto* data = static_cast<const int64_t*>(PyArray_DATA(a));
    out->assign(data, data + PyArray_SIZE(a));
    return 0;
}

// What every step reads: the arguments after their conversion on entry, borrowed, and the owned
// numpy module and bounds array.
struct Selection {
    Ref numpy, bounds;
    PyObject *X_wise = nullptr, *y = nullptr, *X_fix = nullptr, *bias = nullptr, *method = nullptr,
             *optby = nullptr, *t_prob_upper = nullptr, *eps = nullptr;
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
PyObject* indices_array(const Candidates& c) {
    npy_intp dims[2] = {c.m, c.s};
    const int type = c.s == 0 ? NPY_DOUBLE : NPY_INT64;
    PyObject* array = PyArray_SimpleNew(2, dims, type);
    if (array && type == NPY_INT64)
        std::copy(c.sets.begin(), c.sets.end(),
                  static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

// The step's designs stacked by list comprehensions and numpy.array, for an ols that is not ours.
PyObject* stacked_designs(const Selection& sel, PyObject* index) {
    PyObject* np = sel.numpy.get();
    Ref designs(PyList_New(0));
    if (!designs) return nullptr;
    if (sel.forward) {
        Ref current(columns(sel.X_wise, index));
        if (!current) return nullptr;
        for (Py_ssize_t i = 0; i < sel.n_wise; ++i) {
            Ref column(PyLong_FromSsize_t(i));
            if (!column) return nullptr;
            const int present = PySequence_Contains(index, column.get());
            if (present < 0) return nullptr;
            if (present) continue;
            Ref added(columns(sel.X_wise, column.get()));
            Ref design(added ? joined_columns(np, current.get(), added.get()) : nullptr);
            if (!design || PyList_Append(designs.get(), design.get()) < 0) return nullptr;
        }
    } else {
        Ref outer(PyObject_GetIter(index));
        if (!outer) return nullptr;
        while (Ref removed{PyIter_Next(outer.get())}) {
            Ref kept(PyList_New(0));
            Ref inner(kept ? PyObject_GetIter(index) : nullptr);
            if (!inner) return nullptr;
            while (Ref v{PyIter_Next(inner.get())}) {
                const int differs = truth(Ref(PyObject_RichCompare(v.get(), removed.get(), Py_NE)));
                if (differs < 0 || (differs && PyList_Append(kept.get(), v.get()) < 0)) return nullptr;
            }
            if (PyErr_Occurred()) return nullptr;
            Ref design(columns(sel.X_wise, kept.get()));
            if (!design || PyList_Append(designs.get(), design.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (sel.X_fix != Py_None)
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(designs.get()); ++j) {
            PyObject* joined = joined_columns(np, sel.X_fix, PyList_GET_ITEM(designs.get(), j));
            if (!joined) return nullptr;
            PyList_SetItem(designs.get(), j, joined);
        }
    return rt::call_method(np, "array", {designs.get()});
}

// Candidate designs as column subsets of one matrix Z = [ones, X_fix, X_wise], whose normal
// equations are summed once: each candidate's XᵀX and Xᵀy are sub-blocks of Z's.
class ColumnSubsets final : public DesignSource {
public:
    // Builds Z, its normal equations and the response; -1 with an exception set on failure.
    int prepare(const Selection& sel) {
        if (load_response(sel.y, &y_) < 0) return -1;
        Ref wise(reinterpret_cast<PyObject*>(as_real_array(sel.X_wise, "X")));
        if (!wise) return -1;
        Ref fix;
        if (sel.X_fix != Py_None) {
            // numpy.c_ makes a 1-D X_fix one column, as in the designs it joins.
            Ref key(PyTuple_Pack(1, sel.X_fix));
            Ref c_(key ? PyObject_GetAttrString(sel.numpy.get(), "c_") : nullptr);
            Ref joined(c_ ? PyObject_GetItem(c_.get(), key.get()) : nullptr);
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
        if (!z_) return -1;
        z_data_ = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(z_.get())));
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

    // What ols would return for the stacked designs of these candidates. When some of them are not
    // determined, `warning` receives what to say about them.
    PyObject* fit_step(const Candidates& c, bool bias, double eps, std::string* warning) {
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
        Undetermined undetermined;
        Ref result(fit(*this, shape, y_, eps, &undetermined));
        if (result && undetermined.count > 0) {
            const int64_t* set = c.sets.data() + undetermined.first * c.s;
            std::string columns;
            for (Py_ssize_t v = 0; v < c.s; ++v) columns += (v ? ", " : "") + std::to_string(set[v]);
            *warning = "the coefficients of candidate " + std::to_string(undetermined.first) + " (X_wise columns [" +
                       columns + "]) are not determined: " + undetermined_reason(undetermined, shape, eps);
            if (undetermined.count > 1)
                *warning += ", and so are those of " + std::to_string(undetermined.count - 1) + " more candidate" +
                            (undetermined.count > 2 ? "s" : "");
            *warning += ". " + undetermined_advice(eps);
        }
        return result.release();
    }

    Py_ssize_t scratch_size() const override { return kBlockRows; }  // fitted values of a block of rows
    bool reads_observations() const override { return false; }

    void normal_equations(Py_ssize_t j, double* gram, double* xty, double* sums, double*) const override {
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

    void residual_sums(Py_ssize_t j, const double* coef, double y_mean, double* sse, double* ssr,
                       double* fitted) const override {
        const Py_ssize_t* cols = columns_.data() + j * p_;
        *sse = *ssr = 0.0;
        for (Py_ssize_t first = 0; first < n_; first += kBlockRows) {
            const Py_ssize_t count = std::min(kBlockRows, n_ - first);
            std::fill(fitted, fitted + count, 0.0);
            for (Py_ssize_t a = 0; a < p_; ++a) add_column(z_data_ + cols[a] * n_ + first, count, coef[a], fitted);
            linear::residual_sums(fitted, y_.data + first, count, y_mean, sse, ssr);
        }
    }

    void design_columns(Py_ssize_t j, double* columns, Py_ssize_t stride, double*) const override {
        const Py_ssize_t* cols = columns_.data() + j * p_;
        for (Py_ssize_t a = 0; a < p_; ++a)
            std::copy(z_data_ + cols[a] * n_, z_data_ + (cols[a] + 1) * n_, columns + a * stride);
    }

private:
    Response y_;
    Ref z_;  // a NumPy array, so that memory tracing sees it
    double* z_data_ = nullptr;
    std::vector<double> gram_;  // Z's normal equations, in the layout of accumulate_rows
    std::vector<Py_ssize_t> columns_;
    Py_ssize_t n_ = 0, q_ = 0, fixed_ = 0, p_ = 0;
};

// The candidates a step may choose from.
PyObject* allowed(const Selection& sel, PyObject* result, PyObject* indices, PyObject* current, PyObject* index,
                  Py_ssize_t m) {
    PyObject* np = sel.numpy.get();
    PyObject* bounds = sel.bounds.get();
    if (sel.forward) {
        // The variable each candidate adds is its last coefficient.
        Ref all_rows(PySlice_New(nullptr, nullptr, nullptr)), minus_one(PyLong_FromLong(-1));
        Ref last(all_rows && minus_one ? PyTuple_Pack(2, all_rows.get(), minus_one.get()) : nullptr);
        if (!last) return nullptr;
        Ref filt(flags(np, "ones", m));
        if (!filt || !combine(filt, PyNumber_And, Ref(item_at(result, "p_value", last.get())).get(),
                              sel.t_prob_upper, Py_LE))
            return nullptr;
        if (bounds) {
            Ref added(PyObject_GetItem(indices, last.get()));
            Ref coef(added ? item_at(result, "coef", last.get()) : nullptr);
            if (!coef) return nullptr;
            Ref zero(PyLong_FromLong(0)), one(PyLong_FromLong(1));
            if (!zero || !one) return nullptr;
            if (!combine(filt, PyNumber_And, coef.get(), Ref(item2(bounds, added.get(), zero.get())).get(), Py_GE) ||
                !combine(filt, PyNumber_And, coef.get(), Ref(item2(bounds, added.get(), one.get())).get(), Py_LE))
                return nullptr;
        }
        return filt.release();
    }
    // Backward: a candidate is allowed when the current model flags the variable it removes.
    const Py_ssize_t count = PyObject_Length(index);
    if (count < 0) return nullptr;
    Ref start(PyLong_FromSsize_t(-count));
    Ref tail(start ? PySlice_New(start.get(), nullptr, nullptr) : nullptr);
    Ref P(tail ? item_at(current, "p_value", tail.get()) : nullptr);
    Ref C(P ? item_at(current, "coef", tail.get()) : nullptr);
    Ref filt(C ? flags(np, "zeros", m) : nullptr);
    if (!filt || !combine(filt, PyNumber_Or, P.get(), sel.t_prob_upper, Py_GT)) return nullptr;
    if (bounds) {
        Ref zero(PyLong_FromLong(0)), one(PyLong_FromLong(1));
        if (!zero || !one) return nullptr;
        if (!combine(filt, PyNumber_Or, C.get(), Ref(item2(bounds, index, zero.get())).get(), Py_LT) ||
            !combine(filt, PyNumber_Or, C.get(), Ref(item2(bounds, index, one.get())).get(), Py_GT))
            return nullptr;
    }
    const int any = truth(Ref(call0(filt.get(), "any")));
    if (any < 0) return nullptr;
    if (!any) filt.reset(flags(np, "ones", m));
    return filt.release();
}

// (values - values.mean()) / (values.std() + 1), the divisor made first.
PyObject* standardized(PyObject* values, PyObject* one) {
    Ref std(call0(values, "std"));
    Ref scale(std ? PyNumber_Add(std.get(), one) : nullptr);
    Ref mean(scale ? call0(values, "mean") : nullptr);
    Ref centred(mean ? PyNumber_Subtract(values, mean.get()) : nullptr);
    return centred ? PyNumber_TrueDivide(centred.get(), scale.get()) : nullptr;
}

PyObject* choose(const Selection& sel, PyObject* result, PyObject* filt) {
    Ref R2(item_at(result, "R2_adj", filt));
    Ref F(R2 ? item_at(result, "F", filt) : nullptr);
    if (!F) return nullptr;
    int is = equals(sel.optby, "R2");
    if (is) return is < 0 ? nullptr : call0(R2.get(), "argmax");
    if ((is = equals(sel.optby, "F"))) return is < 0 ? nullptr : call0(F.get(), "argmax");
    if ((is = equals(sel.optby, "both"))) {
        if (is < 0) return nullptr;
        Ref one(PyLong_FromLong(1));
        // F's term is made before R2's; which failure wins depends on it.
        Ref f(one ? standardized(F.get(), one.get()) : nullptr);
        Ref r2(f ? standardized(R2.get(), one.get()) : nullptr);
        Ref R2F(r2 ? PyNumber_Add(r2.get(), f.get()) : nullptr);
        return R2F ? call0(R2F.get(), "argmax") : nullptr;
    }
    PyErr_SetString(PyExc_ValueError, "optby error, must be R2, F or both");
    return nullptr;
}

// ols(X, y, bias=bias, eps=eps)
PyObject* call_ols(PyObject* ols, PyObject* X, const Selection& sel) {
    PyObject* stack[] = {X, sel.y, sel.bias, sel.eps};
    Ref names(Py_BuildValue("(ss)", "bias", "eps"));
    return names ? PyObject_Vectorcall(ols, stack, 2, names.get()) : nullptr;
}

// result[key] = result[key][filt][idx] for each array in result.
int keep_chosen(PyObject* result, PyObject* filt, PyObject* idx) {
    Ref keys(call0(result, "keys"));
    Ref list(keys ? PySequence_List(keys.get()) : nullptr);
    if (!list) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(list.get(), i);
        Ref value(PyObject_GetItem(result, key));
        if (!value) return -1;
        if (!PyArray_Check(value.get())) continue;
        Ref filtered(PyObject_GetItem(value.get(), filt));
        Ref chosen(filtered ? PyObject_GetItem(filtered.get(), idx) : nullptr);
        if (!chosen || PyObject_SetItem(result, key, chosen.get()) < 0) return -1;
    }
    return 0;
}

PyObject* select(Selection& sel, const OwnOls& own_ols) {
    PyObject* np = sel.numpy.get();
    Ref shape(PyObject_GetAttrString(sel.X_wise, "shape"));
    Ref sizes[2];  // n, n_wise
    if (!shape || rt::unpack(shape.get(), 2, sizes) < 0) return nullptr;
    sel.n_wise = PyNumber_AsSsize_t(sizes[1].get(), PyExc_OverflowError);
    if (sel.n_wise == -1 && PyErr_Occurred()) return nullptr;

    Ref design, index;
    int is = equals(sel.method, "forward");
    if (is < 0) return nullptr;
    if (is) {
        sel.forward = true;
        Ref zero(PyLong_FromLong(0));
        Ref empty_shape(zero ? PyTuple_Pack(2, sizes[0].get(), zero.get()) : nullptr);
        design.reset(empty_shape ? rt::call_method(np, "empty", {empty_shape.get()}) : nullptr);
        Ref array(design ? PyObject_GetAttrString(np, "array") : nullptr);
        Ref no_columns(array ? PyList_New(0) : nullptr);
        Ref int32(no_columns ? PyUnicode_FromString("int32") : nullptr);
        index.reset(int32 ? rt::call_with_keyword(array.get(), {no_columns.get()}, "dtype", int32.get()) : nullptr);
    } else if ((is = equals(sel.method, "backward"))) {
        if (is < 0) return nullptr;
        sel.forward = false;
        design.reset(Py_NewRef(sel.X_wise));
        index.reset(rt::call_method(np, "arange", {sizes[1].get()}));
    } else {
        PyErr_SetString(PyExc_ValueError, "method error, must be forward or backward");
        return nullptr;
    }
    if (!index) return nullptr;
    if (sel.X_fix != Py_None) {
        design.reset(joined_columns(np, sel.X_fix, design.get()));
        if (!design) return nullptr;
    }
    // The module's own ols fits the start without warning of its own: the selection warns once.
    bool warned = false;
    Ref ols(rt::global("ols"));
    if (!ols) return nullptr;
    Ref start;
    if (ols.get() == own_ols.function) {
        const double eps = PyFloat_AsDouble(sel.eps);
        if (eps == -1.0 && PyErr_Occurred()) return nullptr;
        FitShape shape;
        Undetermined undetermined;
        start.reset(ols_fit(design.get(), sel.y, sel.bias, eps, &shape, &undetermined));
        if (!start) {
            rt::add_traceback(own_ols.decl->qualified_name(), own_ols.decl->line);
            return nullptr;
        }
        if (undetermined.count > 0) {
            warned = true;
            if (rank_warning("stepwise: the coefficients of the starting model are not determined: " +
                             undetermined_reason(undetermined, shape, eps) + ". " + undetermined_advice(eps)) < 0)
                return nullptr;
        }
    } else {
        start.reset(call_ols(ols.get(), design.get(), sel));
    }
    if (!start || PyMapping_SetItemString(start.get(), "index", index.get()) < 0) return nullptr;
    Ref detail(PyList_New(0));
    if (!detail || PyList_Append(detail.get(), start.get()) < 0) return nullptr;

    ColumnSubsets subsets;
    bool prepared = false;
    std::vector<int64_t> index_values;
    for (;;) {
        PyObject* current = PyList_GET_ITEM(detail.get(), PyList_GET_SIZE(detail.get()) - 1);
        index.reset(PyMapping_GetItemString(current, "index"));
        if (!index) return nullptr;
        const Py_ssize_t size = PyObject_Length(index.get());
        if (size < 0) return nullptr;
        if (sel.forward ? size >= sel.n_wise : size <= 0) break;
        if (int_values(index.get(), &index_values) < 0) return nullptr;
        const Candidates candidates = candidates_of(index_values, sel.forward, sel.n_wise);
        Ref indices(indices_array(candidates));
        if (!indices) return nullptr;

        // Read at each step: a rebinding of the module's ols is honoured, and only its own function
        // is fitted natively.
        ols.reset(rt::global("ols"));
        if (!ols) return nullptr;
        Ref result;
        if (ols.get() == own_ols.function) {
            const int with_bias = PyObject_IsTrue(sel.bias);
            if (with_bias < 0) return nullptr;
            const double eps = PyFloat_AsDouble(sel.eps);
            if (eps == -1.0 && PyErr_Occurred()) return nullptr;
            prepared = prepared || subsets.prepare(sel) == 0;
            std::string warning;
            result.reset(prepared ? subsets.fit_step(candidates, with_bias, eps, &warning) : nullptr);
            if (!result) {
                rt::add_traceback(own_ols.decl->qualified_name(), own_ols.decl->line);
                return nullptr;
            }
            // Once a call: the same dependent columns tend to meet every later step too.
            if (!warning.empty() && !warned) {
                warned = true;
                if (rank_warning("stepwise: at step " + std::to_string(PyList_GET_SIZE(detail.get())) + ", " +
                                 warning) < 0)
                    return nullptr;
            }
        } else {
            Ref designs(stacked_designs(sel, index.get()));
            result.reset(designs ? call_ols(ols.get(), designs.get(), sel) : nullptr);
            if (!result) return nullptr;
        }
        if (PyMapping_SetItemString(result.get(), "index", indices.get()) < 0) return nullptr;

        Ref filt(allowed(sel, result.get(), indices.get(), current, index.get(), candidates.m));
        if (!filt) return nullptr;
        const int any = truth(Ref(call0(filt.get(), "any")));
        if (any <= 0) {
            if (any < 0) return nullptr;
            break;
        }
        Ref idx(choose(sel, result.get(), filt.get()));
        if (!idx || keep_chosen(result.get(), filt.get(), idx.get()) < 0 ||
            PyList_Append(detail.get(), result.get()) < 0)
            return nullptr;
    }
    return detail.release();
}

}  // namespace

PyObject* stepwise(PyObject* const* args, const OwnOls& own_ols) {
    Selection sel;
    sel.numpy.reset(rt::global("numpy"));
    if (!sel.numpy) return nullptr;
    sel.X_wise = args[0];
    sel.y = args[1];
    sel.X_fix = args[2];
    sel.bias = args[3];
    sel.method = args[4];
    sel.optby = args[5];
    sel.t_prob_upper = args[6];
    if (args[7] != Py_None) {
        sel.bounds.reset(rt::call_method(sel.numpy.get(), "array", {args[7]}));
        if (!sel.bounds) return nullptr;
    }
    sel.eps = args[8];
    return select(sel, own_ols);
}

}  // namespace ordano::linear
