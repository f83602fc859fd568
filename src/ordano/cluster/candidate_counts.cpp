// The candidate cluster counts of Quenset.best_k, computed from its `k_range` argument.
#include "candidate_counts.h"

#include "ordano/runtime/runtime.h"

namespace ordano::quenset {
namespace {

using rt::Ref;

// isinstance(obj, (first, second)), honouring __class__ as isinstance does.
int is_instance_of(PyObject* obj, PyTypeObject* first, PyTypeObject* second) {
    const int rc = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(first));
    if (rc != 0) return rc;
    return PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(second));
}

// a <op> b as a truth value.
int compare(PyObject* a, long b, int op) {
    Ref bound(PyLong_FromLong(b));
    if (!bound) return -1;
    Ref result(PyObject_RichCompare(a, bound.get(), op));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// (2, *k_range[1:]) when k_range[0] < 2, else k_range itself; only the first element is compared.
PyObject* adjust_sequence(PyObject* k_range) {
    Ref zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    Ref first(PyObject_GetItem(k_range, zero.get()));
    if (!first) return nullptr;
    const int below = compare(first.get(), 2, Py_LT);
    if (below < 0) return nullptr;
    if (!below) return Py_NewRef(k_range);
    Ref one(PyLong_FromLong(1));
    Ref tail_slice(one ? PySlice_New(one.get(), nullptr, nullptr) : nullptr);
    Ref tail(tail_slice ? PyObject_GetItem(k_range, tail_slice.get()) : nullptr);
    Ref tail_items(tail ? PySequence_Tuple(tail.get()) : nullptr);
    Ref head(tail_items ? Py_BuildValue("(i)", 2) : nullptr);
    return head ? PySequence_Concat(head.get(), tail_items.get()) : nullptr;
}

// (2, 3) for a number of at most 2, else (2, int(k_range)); int() refuses infinity and NaN.
PyObject* adjust_number(PyObject* k_range) {
    const int small = compare(k_range, 2, Py_LE);
    if (small < 0) return nullptr;
    if (small) return Py_BuildValue("(ii)", 2, 3);
    Ref stop(PyNumber_Long(k_range));
    return stop ? Py_BuildValue("(iO)", 2, stop.get()) : nullptr;
}

// The positional arguments of range(*k_range), with the interpreter's message for a non-iterable.
PyObject* range_arguments(PyObject* k_range) {
    if (PyTuple_CheckExact(k_range)) return Py_NewRef(k_range);
    if (!Py_TYPE(k_range)->tp_iter && !PySequence_Check(k_range)) {
        PyErr_Format(PyExc_TypeError, "range() argument after * must be an iterable, not %.200s",
                     Py_TYPE(k_range)->tp_name);
        return nullptr;
    }
    return PySequence_Tuple(k_range);
}

}  // namespace

PyObject* candidate_counts(PyObject* k_range) {
    Ref adjusted;
    int kind = is_instance_of(k_range, &PyList_Type, &PyTuple_Type);
    if (kind < 0) return nullptr;
    if (kind) {
        adjusted.reset(adjust_sequence(k_range));
    } else {
        kind = is_instance_of(k_range, &PyLong_Type, &PyFloat_Type);
        if (kind < 0) return nullptr;
        adjusted.reset(kind ? adjust_number(k_range) : Py_NewRef(k_range));
    }
    if (!adjusted) return nullptr;
    Ref arguments(range_arguments(adjusted.get()));
    if (!arguments) return nullptr;
    Ref counts(PyObject_Call(reinterpret_cast<PyObject*>(&PyRange_Type), arguments.get(), nullptr));
    return counts ? PySequence_List(counts.get()) : nullptr;
}

}  // namespace ordano::quenset
