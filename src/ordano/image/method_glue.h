// Object plumbing shared by the sift module's method bodies.
#pragma once
#include "ordano/runtime/runtime.h"

namespace ordano::sift {

// What the module keeps between calls.
struct State {
    // Builtins the methods call, bound once, when the module loads.
    PyObject* builtin_min = nullptr;
    PyObject* builtin_round = nullptr;
    PyObject* builtin_range = nullptr;
};
extern State state;

// The names the method files use for the state's builtins.
inline PyObject*& builtin_min = state.builtin_min;
inline PyObject*& builtin_round = state.builtin_round;
inline PyObject*& builtin_range = state.builtin_range;

PyObject* attr(PyObject* obj, const char* name);

using rt::global_attr;
inline constexpr auto& call_kw = rt::call_with_keyword;

// An index-like setting clamped to a C range wide enough for any array extent.
inline int as_extent(PyObject* obj, long long* out) { return rt::as_clamped_index(obj, 1LL << 40, out); }

}  // namespace ordano::sift
