// Binding a call's arguments to a declared function's parameters, and the entry checks of the
// parameters' kinds: the part of a function object's call that comes before its body.
#pragma once
#include <Python.h>

#include "function.h"

namespace ordano::rt {

// Binds positional and keyword arguments into values[] (borrowed) in the order the interpreter's
// compiled modules check them: too many positionals, then the required parameters missing, then
// each keyword in turn (strings, duplicates, unknown names). `names` is the tuple of the interned
// parameter names; keywords no parameter takes go into `extra` when it is not null.
// Returns 0, or -1 with the error set.
int bind_arguments(const FunctionDecl& decl, PyObject* names, PyObject* defaults, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** values, PyObject* extra);

// Converts the values of Float parameters to Python floats as the interpreter converts an object to
// a double, keeping defaults as they were created; new floats go to converted[i] (owned by the
// caller). Returns 0, or -1 with the conversion's error set.
int convert_floats(const FunctionDecl& decl, PyObject* defaults, PyObject** values, PyObject** converted);

// TypeError "Argument '%s' has incorrect type (expected %s, got %s)" for the first value that its
// parameter's exact kind refuses. Returns 0 or -1.
int check_kinds(const FunctionDecl& decl, PyObject* const* values);

}  // namespace ordano::rt
