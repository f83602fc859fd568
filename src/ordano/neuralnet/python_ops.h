// The few Python operations the tovrin bodies are made of, written as the module's own Python
// source would perform them: globals read at each use, layers called as modules, truth tests.
// Each returns a new reference (or -1 / nullptr with the Python error set), callers return early.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <vector>

#include "ordano/runtime/runtime.h"

namespace ordano::tovrin {

using rt::Ref;

// `torch.nn`, reached through the module's `torch` name.
inline PyObject* torch_nn() { return rt::global_attr("torch", "nn"); }
// `torch.nn.<name>`.
inline PyObject* torch_nn(const char* name) {
    Ref nn(torch_nn());
    return nn ? PyObject_GetAttrString(nn.get(), name) : nullptr;
}
// `torch.nn.init.<name>`.
inline PyObject* torch_init(const char* name) {
    Ref init(torch_nn("init"));
    return init ? PyObject_GetAttrString(init.get(), name) : nullptr;
}

// One argument of a call: a borrowed object, or a constant int, bool or str made on the spot.
class Arg {
public:
    Arg(PyObject* p) : p_(p) {}
    Arg(const Ref& r) : p_(r.get()) {}
    Arg(int v) : owned_(PyLong_FromLong(v)), p_(owned_.get()) {}
    Arg(bool v) : p_(v ? Py_True : Py_False) {}
    Arg(const char* s) : owned_(PyUnicode_FromString(s)), p_(owned_.get()) {}
    PyObject* get() const { return p_; }

private:
    Ref owned_;
    PyObject* p_;
};

struct Keyword {
    const char* name;
    Arg value;
};

// callable(*args, **keywords), keywords passed in the order written. A null argument is the
// failure of the constant made for it.
inline PyObject* call(PyObject* callable, std::initializer_list<Arg> args, std::initializer_list<Keyword> keywords = {}) {
    std::vector<PyObject*> stack;
    stack.reserve(args.size() + keywords.size());
    for (const Arg& a : args) stack.push_back(a.get());
    for (const Keyword& k : keywords) stack.push_back(k.value.get());
    for (PyObject* p : stack)
        if (!p) return nullptr;
    Ref names;
    if (keywords.size()) {
        names.reset(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        if (!names) return nullptr;
        Py_ssize_t i = 0;
        for (const Keyword& k : keywords) {
            PyObject* name = PyUnicode_InternFromString(k.name);
            if (!name) return nullptr;
            PyTuple_SET_ITEM(names.get(), i++, name);
        }
    }
    return PyObject_Vectorcall(callable, stack.data(), args.size(), names.get());
}

// `owner.<name>(x)`: one layer applied as a module.
inline PyObject* apply(PyObject* owner, const char* name, PyObject* x) { return rt::call_method(owner, name, {x}); }

// `owner.<name> = value`, stealing value (nullptr: the failure of the call that made it).
inline int assign(PyObject* owner, const char* name, PyObject* value) {
    Ref owned(value);
    return owned ? PyObject_SetAttrString(owner, name, owned.get()) : -1;
}

// obj.<name> for each name, read in order into out[0..); -1 at the first failure.
inline int read_attrs(PyObject* obj, std::initializer_list<const char*> names, Ref* out) {
    for (const char* name : names) {
        out->reset(PyObject_GetAttrString(obj, name));
        if (!*out++) return -1;
    }
    return 0;
}

// `obj[i]`.
inline PyObject* item(PyObject* obj, long i) {
    Ref index(PyLong_FromLong(i));
    return index ? PyObject_GetItem(obj, index.get()) : nullptr;
}

// `a == b` as an if statement tests it (1, 0, or -1 with the error set), except that an operand
// compared with itself is equal without a call of its __eq__.
inline int equals(PyObject* a, long b) {
    Ref other(PyLong_FromLong(b));
    return other ? PyObject_RichCompareBool(a, other.get(), Py_EQ) : -1;
}

// `super(<class named cls_name>, self).__init__()`, the class read from the module namespace.
inline int init_module_base(const char* cls_name, PyObject* self) {
    Ref cls(rt::global(cls_name));
    if (!cls) return -1;
    Ref base(rt::call(reinterpret_cast<PyObject*>(&PySuper_Type), {cls.get(), self}));
    if (!base) return -1;
    return Ref(rt::call_method(base.get(), "__init__", {})) ? 0 : -1;
}

// The parameters of a network's forward: (self, x: torch.Tensor, return_layer: bool = False).
inline std::vector<rt::Param> forward_params() {
    return {{.name = "self"},
            {.name = "x", .annotation = "torch.Tensor"},
            {.name = "return_layer", .annotation = "bool", .value = rt::boolean(false)}};
}

// The bases of every class of the module: the tuple (torch.nn.Module,), looked up now.
inline PyObject* module_bases() {
    Ref module(torch_nn("Module"));
    return module ? PyTuple_Pack(1, module.get()) : nullptr;
}

}  // namespace ordano::tovrin
