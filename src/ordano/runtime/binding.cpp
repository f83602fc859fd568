// Binding a call's arguments to a declared function's parameters, and the entry checks of the
// parameters' kinds, with the interpreter's own messages.
#include "binding.h"

#include "objects.h"

namespace ordano::rt {
namespace {

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", as the interpreter words it.
void raise_count(const char* function, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) {
    // Too few positionals give "at least" the minimum, otherwise "at most" the maximum, and equal
    // bounds give "exactly". With min 2, max 4 and 1 given: "takes at least 2 positional arguments
    // (1 given)".
    const char* how;
    Py_ssize_t expected;
    if (given < min) {
        how = "at least";
        expected = min;
    } else {
        how = "at most";
        expected = max;
    }
    if (min == max) how = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, how, expected, expected == 1 ? "" : "s", given);
}

// Interned names usually match by identity, so that pass comes first; the second compares values,
// and checking lengths first needs ready strings (hence ready_str before each call).
Py_ssize_t find_name(PyObject* names, PyObject* key, Py_ssize_t from) {
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = from; i < n; ++i)
        if (PyTuple_GET_ITEM(names, i) == key) return i;
    for (Py_ssize_t i = from; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        if (PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(key) && PyUnicode_Compare(name, key) == 0)
            return i;
    }
    return -1;
}

// Identity first, then by value; non-string keys are skipped here and refused in bind_arguments.
PyObject* keyword_value(PyObject* const* kwvalues, PyObject* kwnames, PyObject* name) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(kwnames, i) == name) return kwvalues[i];
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return kwvalues[i];
    }
    return nullptr;
}

}  // namespace

int bind_arguments(const FunctionDecl& decl, PyObject* names, PyObject* defaults, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** values, PyObject* extra) {
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    const Py_ssize_t nrequired = n - ndefaults;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Without keywords a missing required parameter is caught here; with keywords the check waits
    // for the loop below.
    if (nargs > n || (nkw == 0 && nargs < nrequired)) {
        raise_count(decl.name, nrequired, n, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    // In a vectorcall the keyword values follow the positional ones in args.
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t found = 0;
    if (nkw > 0) {
        for (Py_ssize_t i = nargs; i < n; ++i) {
            values[i] = keyword_value(kwvalues, kwnames, PyTuple_GET_ITEM(names, i));
            if (values[i]) {
                ++found;
            } else if (i < nrequired) {
                // Reports i as the number given: the parameters bound before the first missing
                // one.
                raise_count(decl.name, nrequired, n, i);
                return -1;
            }
        }
        // found < nkw means some keyword filled no parameter, so the keywords are scanned in order
        // to raise for the first one at fault.
        if (found < nkw) {
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                if (!PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", decl.name);
                    return -1;
                }
                if (ready_str(key) < 0) return -1;  // find_name reads its length
                if (find_name(names, key, nargs) >= 0) continue;
                // A name found among all the parameters, but not past nargs, was already bound
                // positionally.
                if (find_name(names, key, 0) >= 0) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                                 decl.name, key);
                    return -1;
                }
                if (!extra) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                                 decl.name, key);
                    return -1;
                }
                if (PyDict_SetItem(extra, key, kwvalues[k]) < 0) return -1;
            }
        }
    }
    // Defaults cover the last ndefaults parameters: with n 5 and 2 defaults, parameters 3 and 4
    // take defaults[0] and defaults[1].
    for (Py_ssize_t i = nargs; i < n; ++i)
        if (!values[i]) values[i] = PyTuple_GET_ITEM(defaults, i - nrequired);
    return 0;
}

int convert_floats(const FunctionDecl& decl, PyObject* defaults, PyObject** values, PyObject** converted) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(decl.params.size());
    const Py_ssize_t first_default = n - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& p = decl.params[i];
        // Exact floats are kept as they are.
        if (p.kind != Kind::Float || PyFloat_CheckExact(values[i])) continue;
        if (i >= first_default && values[i] == PyTuple_GET_ITEM(defaults, i - first_default))
            continue;  // a default is used as it was created
        const double v = PyFloat_AsDouble(values[i]);
        // -1.0 is also a valid value, so only a set error means the conversion failed.
        if (v == -1.0 && PyErr_Occurred()) return -1;
        if (!(converted[i] = PyFloat_FromDouble(v))) return -1;
        values[i] = converted[i];
    }
    return 0;
}

int check_kinds(const FunctionDecl& decl, PyObject* const* values) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(decl.params.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& p = decl.params[i];
        PyObject* v = values[i];
        // Any and Float accept every value, and None passes only where the parameter's default is
        // None.
        if (p.kind == Kind::Any || p.kind == Kind::Float || (p.value.tag == Default::Tag::None && v == Py_None)) continue;
        PyTypeObject* expected = p.kind == Kind::ExactInt ? &PyLong_Type : &PyList_Type;
        // The type must be exactly int or list, so a subclass is refused: True is a bool, so an
        // ExactInt parameter rejects it.
        if (Py_TYPE(v) != expected) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         p.name, expected->tp_name, Py_TYPE(v)->tp_name);
            return -1;
        }
    }
    return 0;
}

}  // namespace ordano::rt
