// The few Python operations the tovrin bodies are made of, written as the module's own Python
// source would perform them: globals read at each use, layers called as modules, truth tests.
// Each returns a new reference (or -1 / nullptr with the Python error set), callers return early.
#pragma once
#include <Python.h>

#include <initializer_list>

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

// `super(<class named cls_name>, self).__init__()`, the class read from the module namespace.
inline int init_module_base(const char* cls_name, PyObject* self) {
    Ref cls(rt::global(cls_name));
    if (!cls) return -1;
    Ref base(rt::call(reinterpret_cast<PyObject*>(&PySuper_Type), {cls.get(), self}));
    if (!base) return -1;
    return Ref(rt::call_method(base.get(), "__init__", {})) ? 0 : -1;
}

// The parameters of a network's forward: (self, x: torch.Tensor, return_layer: bool = False).
inline constexpr rt::Param forward_params[] = {
    {.name = "self"},
    {.name = "x", .annotation = "torch.Tensor"},
    {.name = "return_layer", .annotation = "bool", .value = rt::boolean(false)}};

// The bases of every class of the module: the tuple (torch.nn.Module,), looked up now.
inline PyObject* module_bases() {
    Ref module(torch_nn("Module"));
    return module ? PyTuple_Pack(1, module.get()) : nullptr;
}

}  // namespace ordano::tovrin
