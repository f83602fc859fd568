// The Python operations module bodies written with pybind11 are made of, as the module's own
// Python source would perform them. Header-only: only the modules that use pybind11 include it.
#pragma once
#include <pybind11/pybind11.h>

#include "module.h"

namespace ordano::rt::pyb {

namespace py = pybind11;

// Owns a new reference; a null one is the Python error in flight.
inline py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// A module global (or builtin) read at the moment of use, so a rebinding is honoured.
inline py::object global(const char* name) { return steal(rt::global(name)); }

// The value of `a <op> b` (an array for NumPy operands).
inline py::object compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `if value:`.
inline bool truth(py::handle value) {
    const int rc = PyObject_IsTrue(value.ptr());
    if (rc < 0) throw py::error_already_set();
    return rc != 0;
}

}  // namespace ordano::rt::pyb
