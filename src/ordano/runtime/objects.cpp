// Object operations shared by the module bodies (see objects.h).
#include "objects.h"

#include <algorithm>

#include "module.h"

namespace ordano::rt {

// For an exact tuple or list, the size is checked before any item is taken, so a wrong length
// costs no references. Any other iterable is read item by item, then probed once more to detect
// excess: unpacking (1, 2, 3) with n = 2 reads two items, then gets 3 back and raises "too many
// values to unpack (expected 2)".
int unpack(PyObject* obj, Py_ssize_t n, Ref* out) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        if (size == n) {
            for (Py_ssize_t i = 0; i < n; ++i) out[i].reset(Py_NewRef(PySequence_Fast_GET_ITEM(obj, i)));
            return 0;
        }
        if (size > n)
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        else
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
        return -1;
    }
    Ref it(PyObject_GetIter(obj));
    if (!it) return -1;
    Py_ssize_t got = 0;
    for (; got < n; ++got) {
        // PyIter_Next returns nullptr both at exhaustion and on error; PyErr_Occurred below tells
        // the two apart, and a raised error is kept rather than replaced.
        out[got].reset(PyIter_Next(it.get()));
        if (!out[got]) break;
    }
    if (got < n) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    } else if (Ref more{PyIter_Next(it.get())}) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    } else if (!PyErr_Occurred()) {
        return 0;
    }
    // On every failure, the slots filled so far are released, so the caller never owns a partial
    // result.
    for (Py_ssize_t i = 0; i < got; ++i) out[i].reset();
    return -1;
}

namespace {

// ns[key] = value, stealing value.
int set_item(PyObject* ns, const char* key, PyObject* value) {
    // The value is consumed on every path, including a null value or a failed key creation, so
    // callers can chain calls without cleanup.
    if (!value) return -1;
    PyObject* k = PyUnicode_FromString(key);
    const int rc = k ? PyObject_SetItem(ns, k, value) : -1;
    Py_XDECREF(k);
    Py_DECREF(value);
    return rc;
}

}  // namespace

PyObject* make_class(const char* name, PyObject* bases,
                     std::initializer_list<std::pair<const char*, PyObject*>> members) {
    auto drop_members = [&] {
        for (const auto& member : members) Py_XDECREF(member.second);
    };
    // A null member is the failure of the call that built it; every member is then dropped,
    // because all of them are stolen.
    for (const auto& member : members)
        if (!member.second) {
            drop_members();
            return nullptr;
        }
    // The most derived metaclass of the bases, as a class statement computes it.
    PyObject* meta = reinterpret_cast<PyObject*>(&PyType_Type);
    // For example, bases (A, B), where type(B) subclasses type(A), end with type(B). Unrelated
    // metaclasses raise the conflict error.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject* base_meta = reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases, i)));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(base_meta), reinterpret_cast<PyTypeObject*>(meta)))
            meta = base_meta;
        else if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(meta), reinterpret_cast<PyTypeObject*>(base_meta))) {
            PyErr_SetString(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
                            "of the metaclasses of all its bases");
            drop_members();
            return nullptr;
        }
    }
    Ref py_name(PyUnicode_FromString(name));
    if (!py_name) {
        drop_members();
        return nullptr;
    }
    Ref ns;
    // A missing __prepare__ (AttributeError) means a plain dict namespace. Any other lookup error
    // leaves ns null and propagates.
    Ref prepare(PyObject_GetAttrString(meta, "__prepare__"));
    if (prepare) {
        ns.reset(PyObject_CallFunctionObjArgs(prepare.get(), py_name.get(), bases, nullptr));
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        ns.reset(PyDict_New());
    }
    if (!ns) {
        drop_members();
        return nullptr;
    }
    bool ok = set_item(ns.get(), "__module__", PyUnicode_FromString(module_full_name())) == 0 &&
              set_item(ns.get(), "__qualname__", Py_NewRef(py_name.get())) == 0;
    // After the first failure, the remaining members are still released to keep the stealing
    // contract.
    for (const auto& [key, value] : members) {
        if (ok)
            ok = set_item(ns.get(), key, value) == 0;
        else
            Py_DECREF(value);
    }
    if (!ok) return nullptr;
    return PyObject_CallFunctionObjArgs(meta, py_name.get(), bases, ns.get(), nullptr);
}

PyObject* item_by_index(PyObject* obj, long i) {
    Ref index(PyLong_FromLong(i));
    return index ? PyObject_GetItem(obj, index.get()) : nullptr;
}

PyObject* item_by_key(PyObject* obj, const char* key) {
    PyObject* name = interned(key);
    return name ? PyObject_GetItem(obj, name) : nullptr;
}

PyObject* attr(PyObject* obj, const char* name) {
    PyObject* key = interned(name);
    return key ? PyObject_GetAttr(obj, key) : nullptr;
}

int equals(PyObject* a, long b) {
    Ref other(PyLong_FromLong(b));
    return other ? PyObject_RichCompareBool(a, other.get(), Py_EQ) : -1;
}

int equals(PyObject* a, const char* b) {
    PyObject* other = interned(b);
    return other ? PyObject_RichCompareBool(a, other, Py_EQ) : -1;
}

PyObject* global_attr(const char* global_name, const char* name) {
    Ref owner(global(global_name));
    return owner ? PyObject_GetAttrString(owner.get(), name) : nullptr;
}

int as_clamped_index(PyObject* obj, long long bound, long long* out) {
    Ref index(PyNumber_Index(obj));
    if (!index) return -1;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // A -1 result with only the overflow flag set is not an error, so PyErr_Occurred is checked.
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = overflow > 0 ? bound : overflow < 0 ? -bound : std::clamp(v, -bound, bound);
    return 0;
}

}  // namespace ordano::rt
