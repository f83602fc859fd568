// The stepwise selection loop: the starting model, then at each step the candidates' fit, the
// ones allowed and the best of them, until none is allowed or no column is left to move.
#include "stepwise.h"

#include <cstdint>
#include <string>
#include <vector>

#include "array_expressions.h"
#include "candidates.h"
#include "column_subsets.h"
#include "fit_messages.h"
#include "least_squares.h"

namespace ordano::linear {
namespace {

using rt::Ref;

// What every step reads: the arguments after their conversion on entry, borrowed, and the owned
// numpy module and bounds array.
struct Selection : StepwiseArguments {
    // The arguments are copied as pointers only, so they stay borrowed from the caller for the
    // whole selection, while numpy and bounds below are owned.
    explicit Selection(const StepwiseArguments& arg) : StepwiseArguments(arg) {}
    // bounds stays empty when coef_bounds is None, and allowed() then skips the bound checks.
    Ref numpy, bounds;
    bool forward = true;
    // The number of columns of X_wise, read from its shape by select() before any step runs.
    Py_ssize_t n_wise = 0;
};

// The step's designs stacked by list comprehensions and numpy.array, for an ols that is not ours.
PyObject* stacked_designs(const Selection& sel, PyObject* index) {
    PyObject* np = sel.numpy.get();
    Ref designs(PyList_New(0));
    if (!designs) return nullptr;
    // Forward: one design per column not yet in index, in ascending column order; with n_wise 4
    // and index [1, 3], the designs are X_wise[:, [1, 3]] joined with column 0, then with column
    // 2.
    if (sel.forward) {
        Ref current(columns(sel.X_wise, index));
        if (!current) return nullptr;
        for (Py_ssize_t i = 0; i < sel.n_wise; ++i) {
            Ref column(PyLong_FromSsize_t(i));
            if (!column) return nullptr;
            // PySequence_Contains compares with ==, so it also works when index is a NumPy array.
            const int present = PySequence_Contains(index, column.get());
            if (present < 0) return nullptr;
            if (present) continue;
            Ref added(columns(sel.X_wise, column.get()));
            Ref design(added ? joined_columns(np, current.get(), added.get()) : nullptr);
            if (!design || PyList_Append(designs.get(), design.get()) < 0) return nullptr;
        }
    } else {
        // Backward: one design per entry of index, without that entry; index [0, 2, 3] gives the
        // designs of [2, 3], [0, 3] and [0, 2].
        Ref outer(PyObject_GetIter(index));
        if (!outer) return nullptr;
        // PyIter_Next returns null both at the end and on error, so the checks after each loop
        // tell the two apart.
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
    // The fixed columns go in front of each design, so a forward candidate's added column stays
    // its last coefficient, which allowed() reads.
    if (sel.X_fix != Py_None)
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(designs.get()); ++j) {
            PyObject* joined = joined_columns(np, sel.X_fix, PyList_GET_ITEM(designs.get(), j));
            if (!joined) return nullptr;
            // PyList_SetItem takes over joined and drops the design it replaces.
            PyList_SetItem(designs.get(), j, joined);
        }
    // The designs all have the same shape, so numpy.array stacks them with a leading axis of one
    // entry per candidate.
    return rt::call_method(np, "array", {designs.get()});
}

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
        // Keeps only the candidates whose added coefficient has p_value <= t_prob_upper.
        if (!filt || !combine(filt, PyNumber_And, Ref(item_at(result, "p_value", last.get())).get(),
                              sel.t_prob_upper, Py_LE))
            return nullptr;
        if (bounds) {
            // indices[:, -1] is the column each candidate adds, which selects that column's row of
            // bounds (0 the lower limit, 1 the upper).
            Ref added(PyObject_GetItem(indices, last.get()));
            Ref coef(added ? item_at(result, "coef", last.get()) : nullptr);
            if (!coef) return nullptr;
            Ref zero(PyLong_FromLong(0)), one(PyLong_FromLong(1));
            if (!zero || !one) return nullptr;
            if (!combine(filt, PyNumber_And, coef.get(), Ref(item_pair(bounds, added.get(), zero.get())).get(), Py_GE) ||
                !combine(filt, PyNumber_And, coef.get(), Ref(item_pair(bounds, added.get(), one.get())).get(), Py_LE))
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
    // Starts from none allowed and ORs in each reason to remove a variable: p above t_prob_upper,
    // or coef outside its bounds.
    Ref filt(C ? flags(np, "zeros", m) : nullptr);
    if (!filt || !combine(filt, PyNumber_Or, P.get(), sel.t_prob_upper, Py_GT)) return nullptr;
    if (bounds) {
        Ref zero(PyLong_FromLong(0)), one(PyLong_FromLong(1));
        if (!zero || !one) return nullptr;
        if (!combine(filt, PyNumber_Or, C.get(), Ref(item_pair(bounds, index, zero.get())).get(), Py_LT) ||
            !combine(filt, PyNumber_Or, C.get(), Ref(item_pair(bounds, index, one.get())).get(), Py_GT))
            return nullptr;
    }
    const int any = truth(Ref(rt::call_method(filt.get(), "any", {})));
    if (any < 0) return nullptr;
    // When nothing is flagged, every candidate is allowed, so with m > 0 a backward step always
    // has a choice and the loop goes on until the index is empty.
    if (!any) filt.reset(flags(np, "ones", m));
    return filt.release();
}

// The returned position counts among the allowed candidates only, since both arrays are filtered
// first; keep_chosen applies the same filt before this idx.
PyObject* choose(const Selection& sel, PyObject* result, PyObject* filt) {
    Ref R2(item_at(result, "R2_adj", filt));
    Ref F(R2 ? item_at(result, "F", filt) : nullptr);
    if (!F) return nullptr;
    // rt::equals gives a negative value on error, and a negative value is also true, so each
    // branch checks for it before returning.
    int is = rt::equals(sel.optby, "R2");
    if (is) return is < 0 ? nullptr : rt::call_method(R2.get(), "argmax", {});
    if ((is = rt::equals(sel.optby, "F"))) return is < 0 ? nullptr : rt::call_method(F.get(), "argmax", {});
    if ((is = rt::equals(sel.optby, "both"))) {
        if (is < 0) return nullptr;
        Ref one(PyLong_FromLong(1));
        // F's term is made before R2's; which failure wins depends on it.
        Ref f(one ? standardized(F.get(), one.get()) : nullptr);
        Ref r2(f ? standardized(R2.get(), one.get()) : nullptr);
        Ref R2F(r2 ? PyNumber_Add(r2.get(), f.get()) : nullptr);
        // argmax returns the first maximum, so of two tied candidates the earlier one wins.
        return R2F ? rt::call_method(R2F.get(), "argmax", {}) : nullptr;
    }
    PyErr_SetString(PyExc_ValueError, "optby error, must be R2, F or both");
    return nullptr;
}

// ols(X, y, bias=bias, eps=eps)
PyObject* call_ols(PyObject* ols, PyObject* X, const Selection& sel) {
    return rt::call(ols, {X, sel.y}, {{"bias", sel.bias}, {"eps", sel.eps}});
}

// result[key] = result[key][filt][idx] for each array in result.
int keep_chosen(PyObject* result, PyObject* filt, PyObject* idx) {
    // The keys are copied into a list before any entry is reassigned.
    Ref keys(rt::call_method(result, "keys", {}));
    Ref list(keys ? PySequence_List(keys.get()) : nullptr);
    if (!list) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(list.get(), i);
        Ref value(PyObject_GetItem(result, key));
        if (!value) return -1;
        // Only NumPy arrays are narrowed; other entries are kept whole.
        if (!PyArray_Check(value.get())) continue;
        Ref filtered(PyObject_GetItem(value.get(), filt));
        // Indexing with the scalar idx drops the candidate axis: a (m, k) p_value becomes (a, k)
        // after filt, then (k,). The "index" entry becomes the chosen candidate's columns, which
        // the next step reads.
        Ref chosen(filtered ? PyObject_GetItem(filtered.get(), idx) : nullptr);
        if (!chosen || PyObject_SetItem(result, key, chosen.get()) < 0) return -1;
    }
    return 0;
}

PyObject* select(Selection& sel, const State& state) {
    PyObject* np = sel.numpy.get();
    const double eps = PyFloat_AS_DOUBLE(sel.eps);  // an exact float: the binding made it one
    Ref shape(PyObject_GetAttrString(sel.X_wise, "shape"));
    Ref sizes[2];  // n, n_wise
    // X_wise must be two-dimensional; unpack fails for any other shape.
    if (!shape || rt::unpack(shape.get(), 2, sizes) < 0) return nullptr;
    sel.n_wise = PyNumber_AsSsize_t(sizes[1].get(), PyExc_OverflowError);
    if (sel.n_wise == -1 && PyErr_Occurred()) return nullptr;

    Ref design, index;
    int is = rt::equals(sel.method, "forward");
    if (is < 0) return nullptr;
    // Forward starts with no wise columns: an (n, 0) design and an empty int32 index.
    if (is) {
        sel.forward = true;
        Ref zero(PyLong_FromLong(0));
        Ref empty_shape(zero ? PyTuple_Pack(2, sizes[0].get(), zero.get()) : nullptr);
        design.reset(empty_shape ? rt::call_method(np, "empty", {empty_shape.get()}) : nullptr);
        Ref array(design ? PyObject_GetAttrString(np, "array") : nullptr);
        Ref no_columns(array ? PyList_New(0) : nullptr);
        index.reset(no_columns ? rt::call(array.get(), {no_columns}, {{"dtype", "int32"}}) : nullptr);
    } else if ((is = rt::equals(sel.method, "backward"))) {
        if (is < 0) return nullptr;
        sel.forward = false;
        // Backward starts with every wise column, index 0 … n_wise-1.
        design.reset(Py_NewRef(sel.X_wise));
        index.reset(rt::call_method(np, "arange", {sizes[1].get()}));
    } else {
        PyErr_SetString(PyExc_ValueError, "method error, must be forward or backward");
        return nullptr;
    }
    // A null index also covers each failure in the chain of calls above it.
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
    // The native fit runs only while the module's global ols is still its own function; any
    // rebinding goes through call_ols.
    if (ols.get() == state.ols_function) {
        FitShape shape;
        Undetermined undetermined;
        start.reset(ols_fit(design.get(), sel.y, sel.bias, eps, &shape, &undetermined));
        if (!start) {
            rt::add_traceback(state.ols_decl->qualified_name(), state.ols_decl->line);
            return nullptr;
        }
        // A warning about the starting model sets warned, which silences the per-step warning
        // below.
        if (undetermined.count > 0) {
            warned = true;
            if (rank_warning("stepwise: the coefficients of the starting model are not determined: " +
                             undetermined_reason(undetermined, shape, eps) + ". " + undetermined_advice(eps)) < 0)
                return nullptr;
        }
    } else {
        start.reset(call_ols(ols.get(), design.get(), sel));
    }
    // The start gets an "index" entry as each step's result does, so the loop reads every model
    // the same way.
    if (!start || PyMapping_SetItemString(start.get(), "index", index.get()) < 0) return nullptr;
    Ref detail(PyList_New(0));
    if (!detail || PyList_Append(detail.get(), start.get()) < 0) return nullptr;

    // The column subsets are prepared at the first native step and reused after it; a failed
    // prepare leaves result null, and the error is returned.
    ColumnSubsets subsets;
    bool prepared = false;
    std::vector<int64_t> current_columns;
    for (;;) {
        // The last model appended to detail, borrowed: the list keeps it alive.
        PyObject* current = PyList_GET_ITEM(detail.get(), PyList_GET_SIZE(detail.get()) - 1);
        index.reset(rt::item_by_key(current, "index"));
        if (!index) return nullptr;
        const Py_ssize_t size = PyObject_Length(index.get());
        if (size < 0) return nullptr;
        // Forward stops once every wise column is in; backward once none is left.
        if (sel.forward ? size >= sel.n_wise : size <= 0) break;
        if (index_values(index.get(), &current_columns) < 0) return nullptr;
        const Candidates candidates = candidates_of(current_columns, sel.forward, sel.n_wise);
        Ref indices(indices_array(candidates));
        if (!indices) return nullptr;

        // Read at each step: a rebinding of the module's ols is honoured, and only its own function
        // is fitted natively.
        ols.reset(rt::global("ols"));
        if (!ols) return nullptr;
        Ref result;
        if (ols.get() == state.ols_function) {
            const int with_bias = PyObject_IsTrue(sel.bias);
            if (with_bias < 0) return nullptr;
            prepared = prepared || subsets.prepare(np, sel.X_wise, sel.n_wise, sel.y, sel.X_fix) == 0;
            std::string warning;
            PyObject* current_index = index.get();
            // fit_step gets a way to build the stacked designs and calls it when it needs them;
            // the borrowed index stays alive for that call.
            result.reset(prepared ? subsets.fit_step(
                                        candidates, with_bias, eps,
                                        [&sel, current_index] { return stacked_designs(sel, current_index); }, &warning)
                                  : nullptr);
            if (!result) {
                rt::add_traceback(state.ols_decl->qualified_name(), state.ols_decl->line);
                return nullptr;
            }
            // Once a call: the same dependent columns tend to meet every later step too.
            if (!warning.empty() && !warned) {
                warned = true;
                // The start is entry 0 of detail, so the first step is numbered 1.
                if (rank_warning("stepwise: at step " + std::to_string(PyList_GET_SIZE(detail.get())) + ", " +
                                 warning) < 0)
                    return nullptr;
            }
        } else {
            Ref designs(stacked_designs(sel, index.get()));
            result.reset(designs ? call_ols(ols.get(), designs.get(), sel) : nullptr);
            if (!result) return nullptr;
        }
        // Set before the filtering, so that keep_chosen narrows it to the chosen candidate's
        // columns along with every other array.
        if (PyMapping_SetItemString(result.get(), "index", indices.get()) < 0) return nullptr;

        Ref filt(allowed(sel, result.get(), indices.get(), current, index.get(), candidates.m));
        if (!filt) return nullptr;
        const int any = truth(Ref(rt::call_method(filt.get(), "any", {})));
        // When no candidate is allowed the loop ends, and detail holds the models chosen so far.
        if (any <= 0) {
            if (any < 0) return nullptr;
            break;
        }
        Ref idx(choose(sel, result.get(), filt.get()));
        if (!idx || keep_chosen(result.get(), filt.get(), idx.get()) < 0 ||
            PyList_Append(detail.get(), result.get()) < 0)
            return nullptr;
    }
    // The start, then one chosen model per step.
    return detail.release();
}

}  // namespace

PyObject* stepwise(const StepwiseArguments& arg, const State& state) {
    Selection sel(arg);
    sel.numpy.reset(rt::global("numpy"));
    if (!sel.numpy) return nullptr;
    if (arg.coef_bounds != Py_None) {
        // Converted once, here, so every step compares coefficients against the same array.
        sel.bounds.reset(rt::call_method(sel.numpy.get(), "array", {arg.coef_bounds}));
        if (!sel.bounds) return nullptr;
    }
    return select(sel, state);
}

}  // namespace ordano::linear
