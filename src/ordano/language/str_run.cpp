// The leading run of equal exact strs of two lists or tuples, and its join.
//
// Words are short and of varied length, and a memcpy per word spends most of a join's time on
// branches over that length, mispredicted. So the characters of a word of up to 16 bytes are copied
// as the 16 bytes that end with them, whatever its length: those lie within its str object, since a
// compact str keeps its characters right after its header, which is longer than that.
#include "str_run.h"

#include <algorithm>
#include <cstring>

namespace ordano::fasmel {
namespace {

constexpr size_t block = 16;
static_assert(sizeof(PyASCIIObject) >= block);

bool is_exact_str(PyObject* s) { return PyUnicode_CheckExact(s) && PyUnicode_IS_READY(s); }

const unsigned char* bytes_of(PyObject* s) { return static_cast<const unsigned char*>(PyUnicode_DATA(s)); }

// CPython's own equality of two exact strs: in their canonical form equal strs have one kind.
bool same_str(PyObject* x, PyObject* y) {
    if (x == y) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(x);
    const int kind = PyUnicode_KIND(x);
    if (PyUnicode_GET_LENGTH(y) != length || PyUnicode_KIND(y) != kind) return false;
    return std::memcmp(bytes_of(x), bytes_of(y), static_cast<size_t>(length) * kind) == 0;
}

// Copies the strs into out, which holds their characters exactly, widening each to Char (none is
// wider). Back to front: a word moved as its tail block also writes bytes before it, which the
// words before it then rewrite.
template <typename Char>
void copy_strs(PyObject* const* items, Py_ssize_t n, Char* out, Py_ssize_t length) {
    Char* end = out + length;
    for (Py_ssize_t i = n; i-- > 0;) {
        PyObject* s = items[i];
        const Py_ssize_t size = PyUnicode_GET_LENGTH(s);
        const int kind = PyUnicode_KIND(s);
        Char* const to = end - size;
        end = to;
        if (kind != sizeof(Char)) {
            if (kind == PyUnicode_1BYTE_KIND)
                std::copy_n(PyUnicode_1BYTE_DATA(s), size, to);
            else
                std::copy_n(PyUnicode_2BYTE_DATA(s), size, to);
            continue;
        }
        const size_t bytes = static_cast<size_t>(size) * sizeof(Char);
        auto* const to_end = reinterpret_cast<unsigned char*>(to) + bytes;
        if (bytes <= block && PyUnicode_IS_COMPACT(s) && to_end - reinterpret_cast<unsigned char*>(out) >= Py_ssize_t{block})
            std::memcpy(to_end - block, bytes_of(s) + bytes - block, block);
        else
            std::memcpy(to, bytes_of(s), bytes);
    }
}

}  // namespace

StrRun find_str_run(PyObject* const* items1, PyObject* const* items2, Py_ssize_t n) {
    StrRun run;
    for (; run.pairs < n; ++run.pairs) {
        PyObject *x = items1[run.pairs], *y = items2[run.pairs];
        if (!is_exact_str(x) || !is_exact_str(y) || !same_str(x, y)) break;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(x);
        if (length == 0) continue;
        if (run.length > PY_SSIZE_T_MAX - length) break;  // left to +=, which raises its error
        run.length += length;
        run.max_char = std::max(run.max_char, PyUnicode_MAX_CHAR_VALUE(x));
        if (run.nonempty++ == 0) run.first = x;
    }
    return run;
}

PyObject* join_str_run(PyObject* const* items, const StrRun& run) {
    if (run.nonempty == 1) return Py_NewRef(run.first);
    PyObject* joined = PyUnicode_New(run.length, run.max_char);  // '' itself when empty
    if (!joined || run.length == 0) return joined;
    switch (PyUnicode_KIND(joined)) {
    case PyUnicode_1BYTE_KIND: copy_strs(items, run.pairs, PyUnicode_1BYTE_DATA(joined), run.length); break;
    case PyUnicode_2BYTE_KIND: copy_strs(items, run.pairs, PyUnicode_2BYTE_DATA(joined), run.length); break;
    default: copy_strs(items, run.pairs, PyUnicode_4BYTE_DATA(joined), run.length); break;
    }
    return joined;
}

}  // namespace ordano::fasmel
