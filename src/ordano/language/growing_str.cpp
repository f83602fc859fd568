// A str grown by repeated `+=` of exact strs, in amortised linear time.
#include "growing_str.h"

#include <algorithm>

namespace ordano::fasmel {

GrowingStr::GrowingStr(PyObject* start) : str_(Py_NewRef(start)), length_(PyUnicode_GET_LENGTH(start)) {}

int GrowingStr::append(PyObject* x) {
    if (rt::ready_str(x) < 0) return -1;
    const Py_ssize_t added = PyUnicode_GET_LENGTH(x);
    if (added == 0) return 0;
    if (length_ == 0) {  // '' + x is x itself
        str_.reset(Py_NewRef(x));
        length_ = added;
        owned_ = false;
        return 0;
    }
    if (length_ > PY_SSIZE_T_MAX - added) {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return -1;
    }
    const Py_ssize_t needed = length_ + added;
    const Py_UCS4 max_char = std::max(PyUnicode_MAX_CHAR_VALUE(str_.get()), PyUnicode_MAX_CHAR_VALUE(x));
    if (!owned_ || needed > PyUnicode_GET_LENGTH(str_.get()) || max_char > PyUnicode_MAX_CHAR_VALUE(str_.get())) {
        const Py_ssize_t room = length_ <= PY_SSIZE_T_MAX / 2 ? std::max(needed, 2 * length_) : needed;
        rt::Ref buffer(PyUnicode_New(room, max_char));
        if (!buffer || PyUnicode_CopyCharacters(buffer.get(), 0, str_.get(), 0, length_) < 0) return -1;
        str_ = std::move(buffer);
        owned_ = true;
    }
    if (PyUnicode_CopyCharacters(str_.get(), length_, x, 0, added) < 0) return -1;
    length_ = needed;
    return 0;
}

PyObject* GrowingStr::take() {
    PyObject* str = str_.release();
    if (owned_ && PyUnicode_Resize(&str, length_) < 0) {
        // Resizing needs the sole reference as a raw pointer, which it may move; a failed resize
        // leaves the buffer in place, still ours to drop.
        Py_DECREF(str);
        return nullptr;
    }
    return str;
}

}  // namespace ordano::fasmel
