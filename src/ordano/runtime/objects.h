// Object operations shared by the module bodies, with the interpreter's wording: unpacking, class
// statements, items, attributes, equality, globals' attributes and clamped indices.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <utility>

#include "call.h"
#include "ref.h"

namespace ordano::rt {

// Unpacks exactly n items of a tuple, a list or any iterable into out[0..n) (owned):
// ValueError "too many values to unpack (expected %zd)" or "need more than %zd value%.1s to unpack".
int unpack(PyObject* obj, Py_ssize_t n, Ref* out);

// Builds a class as a class statement does: the metaclass is derived from the bases, its
// __prepare__ makes the namespace, which receives __module__ and __qualname__ and then the members
// in order (references stolen, even on failure). Returns the new class.
PyObject* make_class(const char* name, PyObject* bases,
                     std::initializer_list<std::pair<const char*, PyObject*>> members);

// `obj[i]`, an item by its int index.
PyObject* item_by_index(PyObject* obj, long i);
// `obj["key"]`, an item by its str key (a literal: see interned()).
PyObject* item_by_key(PyObject* obj, const char* key);
// `obj.name`, by its interned name (a literal: see interned()).
PyObject* attr(PyObject* obj, const char* name);

// `a == b` as an if statement tests it: 1, 0, or -1 with the error set. An operand that is the
// very constant compared with is equal without a call of its __eq__ (only an exact int or str can be).
int equals(PyObject* a, long b);
int equals(PyObject* a, const char* b);
// global.name, with the module global read now (see global()).
PyObject* global_attr(const char* global, const char* name);

// obj.__index__() clamped to [-bound, bound]. Callers choose a bound beyond every size they work
// with, so that a clamped value behaves as the true one would.
int as_clamped_index(PyObject* obj, long long bound, long long* out);

// Puts a str (of any str type) into its canonical form before its length or characters are read
// directly: CPython 3.11 can still be handed a str made by its deprecated wide-character API that has
// none yet. 0, or -1 with the error set.
inline int ready_str(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s);
#else
    (void)s;
    return 0;
#endif
}
}  // namespace ordano::rt
