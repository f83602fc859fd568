// The function object type of the runtime: creation from a declaration (defaults, annotations,
// code object), attributes, descriptor binding and the call that runs the body.
#include "function.h"

#include <structmember.h>

#include <string>

#include "binding.h"
#include "gil.h"
#include "method.h"
#include "module.h"
#include "turns.h"

namespace ordano::rt {
namespace {

// Bounds the stack arrays in function_vectorcall; make_function refuses a declaration with more
// parameters than this.
constexpr Py_ssize_t kMaxParams = 32;

// Laid out as a heap-type instance: the vectorcall pointer, dict and weakref list are found by the
// offsets published in function_members.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Not owned: make_function stores the address it was given, and every call reads the
    // declaration through it, so the declaration must outlive the object.
    const FunctionDecl* decl;
    PyObject* names;  // tuple of the parameter names (interned str)
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    // Holds the defaults of the last parameters only; with 4 parameters and a 2-tuple, the tuple
    // gives parameters 2 and 3.
    PyObject* defaults;  // tuple or nullptr
    PyObject* annotations;
    PyObject* code;
    PyObject* dict;
    PyObject* globals;
    PyObject* weakrefs;
};

// Created once, by ensure_type, and shared by every function object.
PyTypeObject* function_type = nullptr;

// When the declaration takes turns, the turn is taken on the first argument before the body runs,
// and the body is skipped if that fails.
PyObject* run_body(const FunctionDecl& decl, PyObject* const* values) {
    Turn turn;
    if (decl.takes_turns && !turn.take(values[0])) return nullptr;
    return decl.body(values);
}

// Binds the arguments into values, converts floats, checks kinds, runs the body, then releases
// what it holds; a binding or conversion failure and a body failure add a traceback entry, a kind
// check failure does not.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<Function*>(self);
    const FunctionDecl& decl = *f->decl;
    const Py_ssize_t n = PyTuple_GET_SIZE(f->names);
    // One slot per parameter plus values[n] for the extra keyword dict; zeroed so that unbound
    // slots read as null.
    PyObject* values[kMaxParams + 1] = {};
    // New references made by convert_floats, released at cleanup for every parameter slot.
    PyObject* converted[kMaxParams] = {};
    PyObject* extra = nullptr;
    PyObject* result = nullptr;
    bool entry_failed = true;  // a binding or conversion error also gets the traceback entry
    // Held for the call: the body may replace __defaults__ while it still uses the values.
    PyObject* defaults = Py_XNewRef(f->defaults);

    // Created before binding so that keywords matching no parameter have somewhere to go.
    if (decl.var_kwargs && !(extra = PyDict_New())) goto done;
    if (bind_arguments(decl, f->names, defaults, args, PyVectorcall_NARGS(nargsf), kwnames, values, extra) < 0)
        goto done;
    if (convert_floats(decl, defaults, values, converted) < 0) goto done;
    entry_failed = false;
    if (check_kinds(decl, values) < 0) goto cleanup;  // refused before the body: no traceback entry
    // Null when the declaration takes no **keywords.
    values[n] = extra;
    // A C++ exception from the body becomes a Python error, except while the thread is ending,
    // when it is rethrown unchanged.
    try {
        result = run_body(decl, values);
    } catch (...) {
        if (ending_thread()) throw;
        set_error_from_exception();
    }
    // Keeps the rule that a null result has an exception set, as CPython's own calls require.
    if (!result && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    // Set back so that a failing body also gets this function's traceback entry at done.
    entry_failed = true;
done:
    if (!result && entry_failed) add_traceback(decl.qualified_name(), decl.line);
// Both paths meet here; converted and extra are released whether or not the call succeeded.
cleanup:
    for (Py_ssize_t i = 0; i < n; ++i) Py_XDECREF(converted[i]);
    Py_XDECREF(extra);
    Py_XDECREF(defaults);
    return result;
}

// A call through tp_call with a tuple and dict is routed into function_vectorcall.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

// Read from the class (obj null) or with obj None, the function itself is returned; on an
// instance, make_method binds it.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return make_method(self, obj);
}

// The type is visited because instances of a type made by PyType_FromSpec hold a reference to it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<Function*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    Py_CLEAR(f->names);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    return 0;
}

// Untracked before its fields are cleared so the collector never sees a half-cleared object; the
// type's reference is dropped last, after tp_free.
void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<Function*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(self)->qualname, self);
}

// Pickled by reference, like a function defined in Python.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // Returning a string makes pickle store the object as a global found by that name in
    // __module__.
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

PyObject* get_none_or(PyObject* v) { return Py_NewRef(v ? v : Py_None); }
PyObject* get_defaults(PyObject* self, void*) { return get_none_or(reinterpret_cast<Function*>(self)->defaults); }
// As for a function written in Python, new defaults apply to later calls.
int set_defaults(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (value && PyTuple_GET_SIZE(value) > PyTuple_GET_SIZE(f->names)) {
        PyErr_Format(PyExc_ValueError, "%s() has only %zd parameters", f->decl->name, PyTuple_GET_SIZE(f->names));
        return -1;
    }
    // Calls already running keep the tuple they took a reference to in function_vectorcall.
    Py_XSETREF(f->defaults, Py_XNewRef(value));
    return 0;
}
// make_code declares no keyword-only parameters, so there are never keyword defaults to report.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// Deletion arrives as null and is refused with the same TypeError as a non-string.
int set_str(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
    return set_str(&reinterpret_cast<Function*>(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str(&reinterpret_cast<Function*>(self)->qualname, v, "__qualname__");
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads the three offset entries to set the type's vectorcall, dict and weakref
// offsets; __module__ and __doc__ stay writable.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__annotations__", T_OBJECT, offsetof(Function, annotations), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};
// Instances come only from make_function; METHOD_DESCRIPTOR lets method calls pass self as the
// first argument without making a bound method.
PyType_Spec function_spec = {
    "ordano.function", sizeof(Function), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// A failed creation leaves function_type null with the error set, so the next call tries again.
PyTypeObject* ensure_type() {
    if (function_type) return function_type;
    function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    return function_type;
}

// A real code object with the parameter names, so that inspect.signature and help() see the
// true signature: compiled once from a one-line def, then renamed and relocated.
PyObject* make_code(const FunctionDecl& decl) {
    // For parameters a and b and var_kwargs kw the source is "def f(a, b, **kw): pass\n".
    std::string src = "def f(";
    for (size_t i = 0; i < decl.params.size(); ++i) {
        if (i) src += ", ";
        src += decl.params[i].name;
    }
    if (decl.var_kwargs) {
        if (!decl.params.empty()) src += ", ";
        src += std::string("**") + decl.var_kwargs;
    }
    src += "): pass\n";
    // Compiled as a module, so the function's code object is one of the module code's constants.
    PyObject* module_code = Py_CompileString(src.c_str(), module_source(), Py_file_input);
    if (!module_code) return nullptr;
    PyObject* consts = PyObject_GetAttrString(module_code, "co_consts");
    Py_DECREF(module_code);
    if (!consts) return nullptr;
    PyObject* code = nullptr;
    // The last code object among the constants is taken.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i))) code = PyTuple_GET_ITEM(consts, i);
    if (!code) {
        Py_DECREF(consts);
        PyErr_SetString(PyExc_SystemError, "no code object compiled");
        return nullptr;
    }
    PyObject* replace = PyObject_GetAttrString(code, "replace");
    Py_DECREF(consts);
    if (!replace) return nullptr;
    // co_firstlineno is given as 1 when the declared line is 0 or below.
    PyObject* kwargs = Py_BuildValue("{s:s,s:s,s:s,s:i}", "co_name", decl.name, "co_qualname", decl.qualified_name(),
                                     "co_filename", module_source(), "co_firstlineno", decl.line > 0 ? decl.line : 1);
    PyObject* empty = PyTuple_New(0);
    PyObject* result = kwargs && empty ? PyObject_Call(replace, empty, kwargs) : nullptr;
    Py_XDECREF(empty);
    Py_XDECREF(kwargs);
    Py_DECREF(replace);
    return result;
}

// Each call makes a fresh object; a Made default's maker failing without an error gets a
// SystemError, and Required has no value at all.
PyObject* make_default(const Default& d) {
    switch (d.tag) {
        case Default::Tag::None: return Py_NewRef(Py_None);
        case Default::Tag::False: return Py_NewRef(Py_False);
        case Default::Tag::True: return Py_NewRef(Py_True);
        case Default::Tag::Int: return PyLong_FromLongLong(d.integer);
        case Default::Tag::Float: return PyFloat_FromDouble(d.real);
        case Default::Tag::Str: return PyUnicode_FromString(d.text);
        case Default::Tag::Made:
            if (PyObject* value = d.make()) return value;
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a default's maker failed without an error");
            return nullptr;
        case Default::Tag::Required: break;
    }
    PyErr_SetString(PyExc_SystemError, "no default declared");
    return nullptr;
}

// The __defaults__ tuple, made in parameter order as a def statement evaluates its defaults.
PyObject* make_defaults(const FunctionDecl& decl, Py_ssize_t first_default) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(decl.params.size());
    PyObject* defaults = PyTuple_New(n - first_default);
    if (!defaults) return nullptr;
    for (Py_ssize_t i = first_default; i < n; ++i) {
        PyObject* value = make_default(decl.params[i].value);
        if (!value) {
            Py_DECREF(defaults);
            return nullptr;
        }
        PyTuple_SET_ITEM(defaults, i - first_default, value);
    }
    return defaults;
}

int add_annotation(PyObject* annotations, const char* key, const char* text) {
    PyObject* value = PyUnicode_FromString(text);
    const int rc = value ? PyDict_SetItemString(annotations, key, value) : -1;
    Py_XDECREF(value);
    return rc;
}

}  // namespace

PyObject* make_function(const FunctionDecl& decl) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(decl.params.size());
    // Walks back over the trailing parameters with defaults; tags Required, Int, Required, Str
    // give first_default 3.
    Py_ssize_t first_default = n;
    while (first_default > 0 && decl.params[first_default - 1].value.tag != Default::Tag::Required) --first_default;
    // Every parameter before first_default must be Required; in the example above index 1 is Int,
    // so the declaration is refused.
    bool trailing = n <= kMaxParams;
    for (Py_ssize_t i = 0; i < first_default; ++i)
        trailing = trailing && decl.params[i].value.tag == Default::Tag::Required;
    if (!trailing) {
        PyErr_Format(PyExc_SystemError, "bad declaration of %s", decl.qualified_name());
        return nullptr;
    }
    PyObject* defaults = nullptr;
    if (first_default < n && !(defaults = make_defaults(decl, first_default))) return nullptr;
    PyTypeObject* type = ensure_type();
    // Fields are uninitialised until set below; all are set before the object is tracked.
    auto* f = type ? PyObject_GC_New(Function, type) : nullptr;
    if (!f) {
        Py_XDECREF(defaults);
        return nullptr;
    }
    f->vectorcall = function_vectorcall;
    f->decl = &decl;
    f->names = PyTuple_New(n);
    f->name = PyUnicode_InternFromString(decl.name);
    f->qualname = PyUnicode_FromString(decl.qualified_name());
    f->module = PyUnicode_FromString(module_full_name());
    f->doc = decl.doc ? PyUnicode_FromString(decl.doc) : Py_NewRef(Py_None);
    f->defaults = defaults;
    f->annotations = PyDict_New();
    f->code = nullptr;
    f->dict = nullptr;
    f->globals = Py_NewRef(globals());
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    auto* self = reinterpret_cast<PyObject*>(f);
    // Dropping the reference runs function_dealloc, which releases whichever fields were made.
    if (!f->names || !f->name || !f->qualname || !f->module || !f->doc || !f->annotations) {
        Py_DECREF(self);
        return nullptr;
    }
    // A failure here leaves the later slots of names null, which releasing the tuple tolerates.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyUnicode_InternFromString(decl.params[i].name);
        if (!name) {
            Py_DECREF(self);
            return nullptr;
        }
        PyTuple_SET_ITEM(f->names, i, name);
    }
    // Annotations are stored as their source text, keyed by parameter name, with the return
    // annotation under "return".
    for (const Param& p : decl.params)
        if (p.annotation && add_annotation(f->annotations, p.name, p.annotation) < 0) {
            Py_DECREF(self);
            return nullptr;
        }
    if (decl.returns && add_annotation(f->annotations, "return", decl.returns) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    // The code object is made last, from the declaration's parameters and var_kwargs.
    if (!(f->code = make_code(decl))) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

}  // namespace ordano::rt
