// Object plumbing shared by the sift module's method bodies.
#pragma once
#include "ordano/runtime/runtime.h"

namespace ordano::sift {

// Builtins bound once, when the module loads.
extern PyObject* builtin_min;
extern PyObject* builtin_round;
extern PyObject* builtin_range;

PyObject* attr(PyObject* obj, const char* name);

using rt::global_attr;
inline constexpr auto& call_kw = rt::call_with_keyword;

// An index-like setting clamped to a C range wide enough for any array extent.
inline int as_extent(PyObject* obj, long long* out) { return rt::as_clamped_index(obj, 1LL << 40, out); }

}  // namespace ordano::sift
