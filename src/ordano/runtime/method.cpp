// The bound method type of the runtime's functions (see method.h).
#include "method.h"

#include <structmember.h>

#include "ref.h"

namespace ordano::rt {
namespace {

// Instances are made only by make_method. The vectorcall slot and the weakref list sit at the
// offsets that method_members publishes as __vectorcalloffset__ and __weaklistoffset__, which is
// how PyType_FromSpec learns where they are. func and self are owned references, dropped in
// method_clear.
struct Method {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* func;
    PyObject* self;
    PyObject* weakrefs;
};

// Created on the first make_method and kept for the rest of the process; still null after a failed
// creation, so the next call tries again.
PyTypeObject* method_type = nullptr;

Method* as_method(PyObject* o) { return reinterpret_cast<Method*>(o); }

PyObject* method_vectorcall(PyObject* bound, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Method* m = as_method(bound);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Keyword values follow the positional ones in args, so total counts every slot to copy.
    // Example: f(1, 2, k=3) gives nargs 2 and total 3.
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    // The caller lends the slot before args: self goes there without copying.
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The callee gets nargs + 1 without the offset flag, so it cannot write into args[-1]
        // again. The caller's own value is put back before returning.
        PyObject** slot = const_cast<PyObject**>(args) - 1;
        PyObject* saved = *slot;
        *slot = m->self;
        PyObject* result = PyObject_Vectorcall(m->func, slot, nargs + 1, kwnames);
        *slot = saved;
        return result;
    }
    // No C++ allocation here: an exception must not escape into the interpreter.
    PyObject* small[8];
    // The copy needs total + 1 slots, so small serves up to total 7 (eight slots). Total 8 goes to
    // the heap with nine slots.
    PyObject** with_self = total < 8 ? small : PyMem_New(PyObject*, total + 1);
    if (!with_self) return PyErr_NoMemory();
    with_self[0] = m->self;
    for (Py_ssize_t i = 0; i < total; ++i) with_self[i + 1] = args[i];
    PyObject* result = PyObject_Vectorcall(m->func, with_self, nargs + 1, kwnames);
    if (with_self != small) PyMem_Free(with_self);
    return result;
}

// Calls made with a tuple and a dict go through the vectorcall slot as well, so both paths prepend
// self the same way.
PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

// The value of `name` in the first dict along type's MRO that has it (borrowed, no descriptor
// called), or nullptr, with an error only when a dict look-up raised: the interpreter's own look-up
// of a type attribute, in public API.
PyObject* type_attribute(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    // tp_mro is null until the type is ready, and the loop then finds nothing.
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        Ref dict(PyType_GetDict(base));  // builtin types keep their dict outside tp_dict
#else
        Ref dict(Py_XNewRef(base->tp_dict));
#endif
        if (!dict) continue;
        if (PyObject* found = PyDict_GetItemWithError(dict.get(), name)) return found;  // the type holds it
        if (PyErr_Occurred()) return nullptr;
    }
    return nullptr;
}

// The interpreter's pointer hash: the address rotated by four bits, whose low bits alignment zeroes.
Py_hash_t pointer_hash(const void* p) {
    size_t y = reinterpret_cast<size_t>(p);
    // On 64 bits, address 0x1000 becomes 0x100. Its four low bits, always zero for aligned
    // objects, move to the top instead of wasting hash bits.
    y = (y >> 4) | (y << (8 * sizeof(void*) - 4));
    const auto h = static_cast<Py_hash_t>(y);
    // -1 is reserved for an error from a hash function.
    return h == -1 ? -2 : h;
}

// As for the interpreter's bound methods: the type's own attributes first, then the function's;
// __module__ is the function's, while the type keeps its own.
PyObject* method_getattro(PyObject* self, PyObject* name) {
    // The type's own __module__ would name the runtime, so this one name skips the type look-up.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0)
        return PyObject_GetAttr(as_method(self)->func, name);
    if (PyObject* found = type_attribute(Py_TYPE(self), name)) {
        // found is borrowed from a type dict, so a reference is held while its __get__ runs code
        // that could replace the entry.
        Ref descr(Py_NewRef(found));
        if (descrgetfunc get = Py_TYPE(found)->tp_descr_get)
            return get(found, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
        return descr.release();
    }
    // A failed dict look-up is reported rather than hidden by falling back to the function.
    if (PyErr_Occurred()) return nullptr;
    return PyObject_GetAttr(as_method(self)->func, name);
}

PyObject* method_repr(PyObject* self) {
    Method* m = as_method(self);
    PyObject* name = PyObject_GetAttrString(m->func, "__qualname__");
    if (!name) return nullptr;
    // %R calls repr on self, and an error there makes the result nullptr.
    PyObject* repr = PyUnicode_FromFormat("<bound method %U of %R>", name, m->self);
    Py_DECREF(name);
    return repr;
}

PyObject* method_richcompare(PyObject* a, PyObject* b, int op) {
    // Ordering, or comparison with another type, is left to the other operand.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
    // self is compared by identity, not by ==, so two methods are equal only when bound to the
    // very same object.
    const bool same = as_method(a)->func == as_method(b)->func && as_method(a)->self == as_method(b)->self;
    return PyBool_FromLong(same == (op == Py_EQ));
}

Py_hash_t method_hash(PyObject* self) {
    Method* m = as_method(self);
    const Py_hash_t func_hash = PyObject_Hash(m->func);
    if (func_hash == -1) return -1;
    // self's pointer is hashed instead of self, so an unhashable self still gives a hashable
    // method, consistent with the identity test in method_richcompare.
    const Py_hash_t h = func_hash ^ pointer_hash(m->self);
    return h == -1 ? -2 : h;
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type hold a reference to it, and the collector must see it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_method(self)->func);
    Py_VISIT(as_method(self)->self);
    return 0;
}

int method_clear(PyObject* self) {
    Py_CLEAR(as_method(self)->func);
    Py_CLEAR(as_method(self)->self);
    return 0;
}

void method_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracking first keeps the collector away from the half-cleared object.
    PyObject_GC_UnTrack(self);
    if (as_method(self)->weakrefs) PyObject_ClearWeakRefs(self);
    method_clear(self);
    type->tp_free(self);
    // The type goes last, after tp_free, which still needed it.
    Py_DECREF(type);
}

// Pickled as the attribute of its object, like a bound method of a Python class.
PyObject* method_reduce(PyObject* self, PyObject*) {
    Method* m = as_method(self);
    PyObject* name = PyObject_GetAttrString(m->func, "__name__");
    if (!name) return nullptr;
    PyObject* builtins = PyEval_GetBuiltins();
    // Both references are borrowed.
    PyObject* getattr = builtins ? PyDict_GetItemString(builtins, "getattr") : nullptr;
    // Unpickling calls getattr(self, name), which binds afresh, so self itself must be picklable.
    PyObject* result = getattr ? Py_BuildValue("O(OO)", getattr, m->self, name) : nullptr;
    // An error is set here only when the look-up left none.
    if (!getattr && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no builtin getattr");
    Py_DECREF(name);
    return result;
}

PyObject* get_doc(PyObject* self, void*) { return PyObject_GetAttrString(as_method(self)->func, "__doc__"); }

// The function's signature without its first parameter, as inspect gives it for a bound method.
PyObject* get_signature(PyObject* self, void*) {
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    PyObject* sig = PyObject_CallMethod(inspect, "signature", "O", as_method(self)->func);
    Py_DECREF(inspect);
    if (!sig) return nullptr;
    PyObject* params = PyObject_GetAttrString(sig, "parameters");
    PyObject* values = params ? PyObject_CallMethod(params, "values", nullptr) : nullptr;
    PyObject* list = values ? PySequence_List(values) : nullptr;
    Py_XDECREF(values);
    Py_XDECREF(params);
    PyObject* result = nullptr;
    // A function with no parameters cannot take self, and this is reported as ValueError.
    if (list && PyList_GET_SIZE(list) == 0) {
        PyErr_Format(PyExc_ValueError, "invalid method signature");
    } else if (list) {
        // Drops the first parameter, the one self fills. The result is
        // sig.replace(parameters=rest); any step that fails leaves its own error set and returns
        // nullptr.
        PyObject* rest = PyList_GetSlice(list, 1, PyList_GET_SIZE(list));
        PyObject* replace = rest ? PyObject_GetAttrString(sig, "replace") : nullptr;
        PyObject* empty = replace ? PyTuple_New(0) : nullptr;
        PyObject* kwargs = empty ? Py_BuildValue("{s:O}", "parameters", rest) : nullptr;
        if (kwargs) result = PyObject_Call(replace, empty, kwargs);
        Py_XDECREF(kwargs);
        Py_XDECREF(empty);
        Py_XDECREF(replace);
        Py_XDECREF(rest);
    }
    Py_XDECREF(list);
    Py_DECREF(sig);
    return result;
}

PyGetSetDef method_getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__func__", T_OBJECT, offsetof(Method, func), READONLY, nullptr},
    {"__self__", T_OBJECT, offsetof(Method, self), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Method, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Method, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_call, reinterpret_cast<void*>(method_call)},
    {Py_tp_getattro, reinterpret_cast<void*>(method_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(method_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(method_hash)},
    {Py_tp_getset, method_getset},
    {Py_tp_members, method_members},
    {Py_tp_methods, method_methods},
    {0, nullptr},
};
// Disallowing instantiation means only make_method creates these, so func and self are never null
// on a live object.
PyType_Spec method_spec = {
    "ordano.method", sizeof(Method), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots,
};

PyTypeObject* ensure_type() {
    if (method_type) return method_type;
    method_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&method_spec));
    return method_type;
}

}  // namespace

PyObject* make_method(PyObject* func, PyObject* self) {
    PyTypeObject* type = ensure_type();
    if (!type) return nullptr;
    Method* m = PyObject_GC_New(Method, type);
    if (!m) return nullptr;
    m->vectorcall = method_vectorcall;
    m->func = Py_NewRef(func);
    m->self = Py_NewRef(self);
    // PyObject_GC_New does not zero the fields, so weakrefs must start null for method_dealloc.
    m->weakrefs = nullptr;
    // Tracking comes only after every field is set, so method_traverse never reads garbage.
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject*>(m);
}

}  // namespace ordano::rt
