// The few Python operations the tovrin bodies are made of, written as the module's own Python
// source would perform them: globals read at each use, layers called as modules, truth tests.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "ordano/runtime/pybind_ops.h"
#include "ordano/runtime/runtime.h"

namespace ordano::tovrin {
inline namespace pybind_glue {

namespace py = pybind11;

using rt::pyb::global;
using rt::pyb::truth;

// `torch.nn`, reached through the module's `torch` name.
inline py::object torch_nn() { return global("torch").attr("nn"); }
// `torch.nn.<name>`.
inline py::object torch_nn(const char* name) { return torch_nn().attr(name); }

// `owner.<name>(x)`: one layer applied as a module.
inline py::object apply(py::handle owner, const char* name, py::handle x) {
    py::object layer = owner.attr(name);
    PyObject* result = PyObject_CallOneArg(layer.ptr(), x.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `a == b` (or `a != b`) as an if statement tests it, except that an operand compared with itself
// is equal without a call of its __eq__ (or __ne__).
inline bool compare_bool(py::handle a, py::handle b, int op) {
    const int rc = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (rc < 0) throw py::error_already_set();
    return rc != 0;
}
inline bool equals(py::handle a, long b) { return compare_bool(a, py::int_(b), Py_EQ); }

// `super(<class named cls_name>, self).__init__()`, the class read from the module namespace.
inline void init_module_base(const char* cls_name, py::handle self) {
    py::object super_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    super_type(global(cls_name), self).attr("__init__")();
}

// Hands a result built with pybind11 objects to the runtime as a new reference; the runtime turns a
// C++ exception escaping a function or module body into the Python error.
template <class Body>
PyObject* new_reference(Body&& body) {
    return body().release().ptr();
}

// The parameters of a network's forward: (self, x: torch.Tensor, return_layer: bool = False).
inline std::vector<rt::Param> forward_params() {
    return {{.name = "self"},
            {.name = "x", .annotation = "torch.Tensor"},
            {.name = "return_layer", .annotation = "bool", .value = rt::boolean(false)}};
}

// The bases of every class of the module: the tuple (torch.nn.Module,), looked up now.
inline PyObject* module_bases() {
    return new_reference([] { return py::object(py::make_tuple(torch_nn().attr("Module"))); });
}

}  // namespace pybind_glue
}  // namespace ordano::tovrin
