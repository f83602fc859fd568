// One argument of prefix, read element by element as its iterator would give them.
//
// An exact list or tuple is read by index, so that a run of its items can be read in place; a
// list's size is read afresh at every step, as its iterator does, since an element's == may have
// shrunk it. Any other iterable is read through its iterator.
#pragma once
#include <Python.h>

#include "ordano/runtime/ref.h"

namespace ordano::fasmel {

class ElementWalk {
public:
    // 0, or -1 with an exception set.
    int open(PyObject* s) {
        if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
            seq_.reset(Py_NewRef(s));
            return 0;
        }
        iter_.reset(PyObject_GetIter(s));
        return iter_ ? 0 : -1;
    }

    bool indexed() const { return static_cast<bool>(seq_); }

    // For an indexed walk: the items not read yet, in place, valid until Python code runs.
    PyObject* const* rest() const { return PySequence_Fast_ITEMS(seq_.get()) + index_; }
    Py_ssize_t rest_size() const { return PySequence_Fast_GET_SIZE(seq_.get()) - index_; }
    void skip(Py_ssize_t n) { index_ += n; }

    // The next element (a new reference), or null at the end or with an exception set.
    PyObject* next() {
        if (!seq_) return PyIter_Next(iter_.get());
        if (index_ >= PySequence_Fast_GET_SIZE(seq_.get())) return nullptr;
        return Py_NewRef(PySequence_Fast_GET_ITEM(seq_.get(), index_++));
    }

private:
    rt::Ref seq_;   // the exact list or tuple, read by index
    rt::Ref iter_;  // or the iterator of anything else
    Py_ssize_t index_ = 0;
};

}  // namespace ordano::fasmel
