// The selection's NumPy expressions, step by step as the interpreter evaluates them.
#include "array_expressions.h"

namespace ordano::linear {

using rt::Ref;

// A null value stands for a failed expression, so -1 is returned with that expression's exception
// still set.
int truth(Ref value) { return value ? PyObject_IsTrue(value.get()) : -1; }

PyObject* item_at(PyObject* obj, const char* key, PyObject* index) {
    Ref values(rt::item_by_key(obj, key));
    return values ? PyObject_GetItem(values.get(), index) : nullptr;
}

PyObject* item_pair(PyObject* obj, PyObject* a, PyObject* b) {
    Ref key(PyTuple_Pack(2, a, b));
    return key ? PyObject_GetItem(obj, key.get()) : nullptr;
}

PyObject* columns(PyObject* obj, PyObject* b) {
    // slice(None, None, None), the `:` of obj[:, b].
    Ref all_rows(PySlice_New(nullptr, nullptr, nullptr));
    return all_rows ? item_pair(obj, all_rows.get(), b) : nullptr;
}

PyObject* joined_columns(PyObject* numpy, PyObject* a, PyObject* b) {
    Ref key(PyTuple_Pack(2, a, b));
    // The tuple is packed before c_ is read, and c_ is not read at all if packing failed.
    Ref c_(key ? PyObject_GetAttrString(numpy, "c_") : nullptr);
    return c_ ? PyObject_GetItem(c_.get(), key.get()) : nullptr;
}

PyObject* flags(PyObject* numpy, const char* make, Py_ssize_t m) {
    Ref count(PyLong_FromSsize_t(m));
    Ref made(count ? rt::call_method(numpy, make, {count.get()}) : nullptr);
    // The bool type object itself is passed, as `astype(bool)` passes it.
    return made ? rt::call_method(made.get(), "astype", {reinterpret_cast<PyObject*>(&PyBool_Type)}) : nullptr;
}

bool combine(Ref& filt, binaryfunc join, PyObject* values, PyObject* limit, int op) {
    // A null operand means an earlier expression failed; returning false leaves its exception in
    // place.
    if (!values || !limit) return false;
    Ref test(PyObject_RichCompare(values, limit, op));
    if (!test) return false;
    // join is a number protocol function such as PyNumber_And; filt becomes null if it fails.
    filt.reset(join(filt.get(), test.get()));
    return bool(filt);
}

PyObject* standardized(PyObject* values, PyObject* one) {
    // std is taken and `one` added before the mean is computed, so a failure in std skips mean
    // entirely.
    Ref std(rt::call_method(values, "std", {}));
    Ref scale(std ? PyNumber_Add(std.get(), one) : nullptr);
    Ref mean(scale ? rt::call_method(values, "mean", {}) : nullptr);
    Ref centred(mean ? PyNumber_Subtract(values, mean.get()) : nullptr);
    return centred ? PyNumber_TrueDivide(centred.get(), scale.get()) : nullptr;
}

}  // namespace ordano::linear
