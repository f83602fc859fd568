// Calls of Python callables from glue, and the interned names they and look-ups share.
#include "call.h"

#include <new>
#include <unordered_map>
#include <vector>

#include "objects.h"

namespace ordano::rt {
namespace {

// The interned str of each name literal, by the literal's address: the look-up a compiled module
// does once when it loads its constants.
std::unordered_map<const char*, PyObject*> interned_names;

// Arguments short enough for the C stack, the common case, skip the heap.
constexpr size_t kSmallCall = 15;

}  // namespace

PyObject* interned(const char* literal) {
    const auto found = interned_names.find(literal);
    if (found != interned_names.end()) return found->second;
    PyObject* name = PyUnicode_InternFromString(literal);
    if (!name) return nullptr;
    try {
        interned_names.emplace(literal, name);
    } catch (const std::bad_alloc&) {
        Py_DECREF(name);
        PyErr_NoMemory();
        return nullptr;
    }
    return name;
}

PyObject* call(PyObject* callable, std::initializer_list<Arg> args, std::initializer_list<Keyword> keywords) {
    const size_t n = args.size() + keywords.size();
    // Slot 0 is left free, so that a bound method being called can put its self there.
    PyObject* small[kSmallCall + 1];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (n > kSmallCall) {
        large.resize(n + 1);
        stack = large.data();
    }
    size_t k = 1;
    for (const Arg& a : args) stack[k++] = a.get();
    for (const Keyword& kw : keywords) stack[k++] = kw.value.get();
    for (size_t i = 1; i <= n; ++i)
        if (!stack[i]) return nullptr;
    Ref names;
    if (keywords.size()) {
        names.reset(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        if (!names) return nullptr;
        Py_ssize_t i = 0;
        for (const Keyword& kw : keywords) {
            PyObject* name = interned(kw.name);
            if (!name) return nullptr;
            PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(name));
        }
    }
    return PyObject_Vectorcall(callable, stack + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get());
}

PyObject* call_method(PyObject* obj, const char* name, std::initializer_list<Arg> args,
                      std::initializer_list<Keyword> keywords) {
    Ref method(attr(obj, name));
    return method ? call(method.get(), args, keywords) : nullptr;
}

}  // namespace ordano::rt
