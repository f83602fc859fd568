// The sift module's state and the object plumbing its method bodies share.
#pragma once
#include "ordano/runtime/runtime.h"

namespace ordano::sift {

// What the module keeps between calls.
struct State {
    // Builtins the methods call, bound once, when the module loads.
    PyObject* builtin_min = nullptr;
    PyObject* builtin_round = nullptr;
    PyObject* builtin_range = nullptr;
    // The module's own is_extreme, set by the module body: while the global still names it,
    // SIFT.extreme scans natively.
    PyObject* own_is_extreme = nullptr;
    // What the module body bound: the native pyramid stands in for calls on exactly these objects.
    struct Libraries {
        PyObject* ndimage = nullptr;
        PyObject* gaussian_filter = nullptr;
        PyObject* zoom = nullptr;
        PyObject* numpy = nullptr;
        PyObject* array = nullptr;
    } libraries;
};
extern State state;

// A key or attribute name as an interned str, made once and kept (borrowed; nullptr with the error
// set if it cannot be made): lookups by it skip hashing a fresh str and hit the attribute cache.
PyObject* interned(const char* text);

// obj.name and container[key], by interned names.
PyObject* attr(PyObject* obj, const char* name);
PyObject* item(PyObject* container, const char* key);

// Index-like settings are clamped to this, wide enough for any array extent.
inline constexpr long long kWidestExtent = 1LL << 40;

}  // namespace ordano::sift
