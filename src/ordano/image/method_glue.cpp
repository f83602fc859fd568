#include "method_glue.h"

#include <algorithm>
#include <vector>

namespace ordano::sift {

using rt::Ref;

PyObject* builtin_min = nullptr;
PyObject* builtin_round = nullptr;
PyObject* builtin_range = nullptr;

PyObject* attr(PyObject* obj, const char* name) { return PyObject_GetAttrString(obj, name); }

PyObject* global_attr(const char* global, const char* name) {
    Ref module(rt::global(global));
    return module ? attr(module.get(), name) : nullptr;
}

PyObject* call_kw(PyObject* callable, std::initializer_list<PyObject*> args, const char* keyword, PyObject* value) {
    std::vector<PyObject*> stack(args);
    stack.push_back(value);
    Ref names(Py_BuildValue("(s)", keyword));
    if (!names) return nullptr;
    return PyObject_Vectorcall(callable, stack.data(), args.size(), names.get());
}

int as_extent(PyObject* obj, long long* out) {
    Ref index(PyNumber_Index(obj));
    if (!index) return -1;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    constexpr long long kFar = 1LL << 40;
    *out = overflow > 0 ? kFar : overflow < 0 ? -kFar : std::clamp(v, -kFar, kFar);
    return 0;
}

}  // namespace ordano::sift
