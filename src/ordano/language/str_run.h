// The leading pairs of equal exact strs of two lists or tuples, found and joined as `res += x` would
// join them, without the comparison protocol.
//
// Two exact strs are equal when they are the same object, or have the same length, kind and
// characters (the comparison CPython itself makes). Deciding that runs no Python code, so the items
// stay in place while they are read. A run ends at the first pair that is unequal or is not two
// ready exact strs: prefix's general loop takes over there.
#pragma once
#include <Python.h>

namespace ordano::fasmel {

struct StrRun {
    Py_ssize_t pairs = 0;         // leading pairs of equal exact strs
    Py_ssize_t length = 0;        // the characters of their first elements, in all
    Py_UCS4 max_char = 0;         // the widest kind's bound among them
    Py_ssize_t nonempty = 0;      // how many of them hold characters
    PyObject* first = nullptr;    // the first of those (borrowed)
};

// The run at the start of two arrays of n items each.
StrRun find_str_run(PyObject* const* items1, PyObject* const* items2, Py_ssize_t n);

// '' += each of items[0 .. run.pairs), in one allocation: a new reference, or null with an exception
// set. As the += chain: '' when no element holds characters, and that element itself when one does.
PyObject* join_str_run(PyObject* const* items, const StrRun& run);

}  // namespace ordano::fasmel
