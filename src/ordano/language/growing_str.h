// A str built up by `res += x`, one exact str at a time, in amortised linear time.
//
// The interpreter grows a str that only it holds by resizing it in place, which costs a reallocation
// per +=. Here the characters go into a private buffer with spare room, doubled when full, and the
// str is cut to length once, when it is taken. The value, its kind and which object is returned
// match the += chain: a single non-empty str added to an empty one is returned itself.
#pragma once
#include <Python.h>

#include "ordano/runtime/objects.h"

namespace ordano::fasmel {

class GrowingStr {
public:
    explicit GrowingStr(PyObject* start);  // an exact str, ready (rt::ready_str), taken as it is

    // res += x for an exact str x, readied first as += readies it; 0, or -1 with an exception set.
    int append(PyObject* x);

    // Hands over the str built so far (a new reference, or null with an exception set); the builder
    // is not used afterwards.
    PyObject* take();

private:
    rt::Ref str_;               // the value as given, or the buffer once owned_
    Py_ssize_t length_ = 0;     // characters in use
    bool owned_ = false;        // str_ is a buffer of our own, with room past length_
};

}  // namespace ordano::fasmel
