// The sift module's state: what it keeps between calls.
#pragma once
#include <Python.h>

#include <vector>

#include "ordano/runtime/block_cache.h"

namespace ordano::sift {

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
    // The Gaussian stacks that running detect calls hold as finite (see FiniteStacks, which keeps
    // them alive meanwhile).
    std::vector<PyObject*> finite_stacks;
    // The data blocks of freed pyramid arrays, kept for the next detect.
    rt::BlockCache pyramid_memory{"ordano.image.sift pyramids"};
};
extern State state;

}  // namespace ordano::sift
