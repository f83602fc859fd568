// Loading a pair of sequences for comparison, and the subsequence and run searches over it.
#include "sequence_match.h"

#include "bit_parallel_lcs.h"
#include "suffix_automaton.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ordano/runtime/gil.h"

namespace ordano::fasmel {
namespace {

using rt::Ref;

constexpr uint8_t kDiagonal = 0, kLeft = 1, kUp = 2;  // "ok", "left", "up"
constexpr double kReleaseGilCells = 1 << 16;
// The run search goes through a suffix automaton, linear in n1 + n2, once the shorter sequence has
// this many elements; below that the table, at a fraction of a nanosecond per cell, is quicker than
// the automaton's hash look-ups (as measured against 20,000 elements, 4 and 26 symbols).
constexpr Py_ssize_t kAutomatonFrom = 64;
constexpr double kReleaseGilElements = 1 << 12;  // the automaton spends about 16 cells' time on each
constexpr Py_ssize_t kCellsBetweenChecks = Py_ssize_t{1} << 28;  // of the table: some tens of milliseconds

// Builtin values whose == agrees with their hash, so a dict can stand in for pairwise ==.
bool hash_consistent(PyObject* x) {
    if (PyLong_CheckExact(x) || PyBool_Check(x) || PyFloat_CheckExact(x) || PyUnicode_CheckExact(x) ||
        PyBytes_CheckExact(x) || x == Py_None)
        return true;
    if (!PyTuple_CheckExact(x)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(x); ++i)
        if (!hash_consistent(PyTuple_GET_ITEM(x, i))) return false;
    return true;
}

struct ObjectEq {
    PyObject* items1;
    PyObject* items2;
    int operator()(Py_ssize_t i, Py_ssize_t j) const {
        Ref r(PyObject_RichCompare(PyList_GET_ITEM(items1, i), PyList_GET_ITEM(items2, j), Py_EQ));
        return r ? PyObject_IsTrue(r.get()) : -1;
    }
};

// Length table in two rolling rows, directions at two bits per cell, row i for element i of s1.
template <class Eq>
int fill_subsequence(Py_ssize_t n1, Py_ssize_t n2, const Eq& eq, uint8_t* dirs, size_t stride,
                     int32_t* prev, int32_t* cur, int32_t* total) {
    for (Py_ssize_t i = 0; i < n1; ++i) {
        if (PyErr_CheckSignals() < 0) return -1;  // a row of ==, which may all be C code
        uint8_t* row = dirs + static_cast<size_t>(i) * stride;
        cur[0] = 0;
        for (Py_ssize_t j = 0; j < n2; ++j) {
            const int same = eq(i, j);
            if (same < 0) return -1;
            const int32_t up = prev[j + 1], left = cur[j];
            uint8_t d;
            if (same) {
                cur[j + 1] = prev[j] + 1;
                d = kDiagonal;
            } else if (left > up) {
                cur[j + 1] = left;
                d = kLeft;
            } else {
                cur[j + 1] = up;
                d = kUp;
            }
            row[j >> 2] |= static_cast<uint8_t>(d << ((j & 3) * 2));
        }
        std::swap(prev, cur);
    }
    *total = prev[n2];
    return 0;
}

// Run lengths in two rolling rows; the first row reaching a new maximum marks the run's end. The
// inner loop only notes whether a cell beats the maximum (a compare every vector unit has), and the
// rare row that does is searched again for its largest cell. Calls proceed() after every
// kCellsBetweenChecks or so and, when that returns false, stops there and returns false.
bool fill_run_codes(const uint32_t* __restrict a, Py_ssize_t n1, const uint32_t* __restrict b, Py_ssize_t n2,
                    int32_t* prev, int32_t* cur, Py_ssize_t* end, Py_ssize_t* length,
                    const std::function<bool()>& proceed) {
    int32_t best = 0;
    Py_ssize_t best_end = 0;
    const Py_ssize_t piece = std::max<Py_ssize_t>(1, kCellsBetweenChecks / std::max<Py_ssize_t>(n2, 1));  // rows
    for (Py_ssize_t first = 0; first < n1; first += piece) {
        if (first > 0 && !proceed()) return false;
        for (Py_ssize_t i = first; i < std::min(n1, first + piece); ++i) {
            const uint32_t ai = a[i];
            const int32_t* __restrict up = prev;
            int32_t* __restrict row = cur + 1;
            int32_t beaten = 0;
            for (Py_ssize_t j = 0; j < n2; ++j) {
                const int32_t v = (up[j] + 1) & -static_cast<int32_t>(b[j] == ai);  // no branch: vectorises
                row[j] = v;
                beaten |= v > best;
            }
            if (beaten) {
                best = *std::max_element(row, row + n2);
                best_end = i + 1;
            }
            std::swap(prev, cur);
        }
    }
    *end = best_end;
    *length = best;
    return true;
}

template <class Eq>
int fill_run(Py_ssize_t n1, Py_ssize_t n2, const Eq& eq, int32_t* prev, int32_t* cur, Py_ssize_t* end,
             Py_ssize_t* length) {
    int32_t best = 0;
    Py_ssize_t best_end = 0;
    for (Py_ssize_t i = 0; i < n1; ++i) {
        if (PyErr_CheckSignals() < 0) return -1;  // a row of ==, which may all be C code
        cur[0] = 0;
        for (Py_ssize_t j = 0; j < n2; ++j) {
            const int same = eq(i, j);
            if (same < 0) return -1;
            cur[j + 1] = same ? prev[j] + 1 : 0;
        }
        const int32_t row_best = *std::max_element(cur, cur + n2 + 1);
        if (row_best > best) {
            best = row_best;
            best_end = i + 1;
        }
        std::swap(prev, cur);
    }
    *end = best_end;
    *length = best;
    return 0;
}

}  // namespace

int ComparedPair::read_items(PyObject* s, Py_ssize_t n, Ref* items) {
    if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
        items->reset(PySequence_List(s));
        return *items ? 0 : -1;
    }
    items->reset(PyList_New(n));
    if (!*items) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref index(PyLong_FromSsize_t(i));
        PyObject* item = index ? PyObject_GetItem(s, index.get()) : nullptr;
        if (!item) return -1;
        PyList_SET_ITEM(items->get(), i, item);
    }
    return 0;
}

bool ComparedPair::int_codes() {
    long long least = 0, greatest = 0;
    bool first = true;
    for (PyObject* list : {items1_.get(), items2_.get()})
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* x = PyList_GET_ITEM(list, i);
            if (!PyLong_CheckExact(x)) return false;
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
            if (overflow) return false;
            least = first || v < least ? v : least;
            greatest = first || v > greatest ? v : greatest;
            first = false;
        }
    if (static_cast<unsigned long long>(greatest) - static_cast<unsigned long long>(least) > UINT32_MAX) return false;
    for (auto [list, out] : {std::pair{items1_.get(), &a_}, std::pair{items2_.get(), &b_}}) {
        out->resize(static_cast<size_t>(PyList_GET_SIZE(list)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
            (*out)[static_cast<size_t>(i)] = static_cast<uint32_t>(
                static_cast<unsigned long long>(PyLong_AsLongLong(PyList_GET_ITEM(list, i))) -
                static_cast<unsigned long long>(least));
    }
    codes_ = true;
    return true;
}

int ComparedPair::assign_ids() {
    if (int_codes()) return 0;
    for (PyObject* list : {items1_.get(), items2_.get()})
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
            if (!hash_consistent(PyList_GET_ITEM(list, i))) return 0;
    Ref ids(PyDict_New());
    if (!ids) return -1;
    uint32_t next = 0;
    for (auto [list, out] : {std::pair{items1_.get(), &a_}, std::pair{items2_.get(), &b_}}) {
        const Py_ssize_t n = PyList_GET_SIZE(list);
        out->resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* x = PyList_GET_ITEM(list, i);
            if (PyFloat_CheckExact(x) && std::isnan(PyFloat_AS_DOUBLE(x))) {
                (*out)[i] = next++;  // NaN == NaN is false, even for the same object
                continue;
            }
            PyObject* id = PyDict_GetItemWithError(ids.get(), x);
            if (id) {
                (*out)[i] = static_cast<uint32_t>(PyLong_AsUnsignedLong(id));
                continue;
            }
            if (PyErr_Occurred()) return -1;
            Ref fresh(PyLong_FromUnsignedLong(next));
            if (!fresh || PyDict_SetItem(ids.get(), x, fresh.get()) < 0) return -1;
            (*out)[i] = next++;
        }
    }
    codes_ = true;
    return 0;
}

// Lengths are counted in int32 cells.
int ComparedPair::check_sizes() const {
    if (n1_ < std::numeric_limits<int32_t>::max() && n2_ < std::numeric_limits<int32_t>::max()) return 0;
    PyErr_NoMemory();
    return -1;
}

int ComparedPair::load(PyObject* s1, PyObject* s2, Ref* elements1) {
    if (PyUnicode_CheckExact(s1) && PyUnicode_CheckExact(s2)) {
        for (auto [s, out] : {std::pair{s1, &a_}, std::pair{s2, &b_}}) {
            if (rt::ready_str(s) < 0) return -1;
            const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            const int kind = PyUnicode_KIND(s);
            const void* data = PyUnicode_DATA(s);
            out->resize(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) (*out)[i] = PyUnicode_READ(kind, data, i);
        }
        codes_ = true;
        n1_ = static_cast<Py_ssize_t>(a_.size());
        n2_ = static_cast<Py_ssize_t>(b_.size());
        if (check_sizes() < 0) return -1;
        if (elements1) {
            elements1->reset(PySequence_List(s1));
            if (!*elements1) return -1;
        }
        return 0;
    }
    // Both lengths come first, as the tables they size do; no element is read when either is 0.
    const Py_ssize_t n1 = PyObject_Size(s1);
    if (n1 < 0) return -1;
    const Py_ssize_t n2 = PyObject_Size(s2);
    if (n2 < 0) return -1;
    if (n1 == 0 || n2 == 0) {
        items1_.reset(PyList_New(0));
        items2_.reset(PyList_New(0));
        if (!items1_ || !items2_) return -1;
    } else if (read_items(s1, n1, &items1_) < 0 || read_items(s2, n2, &items2_) < 0) {
        return -1;
    }
    n1_ = PyList_GET_SIZE(items1_.get());
    n2_ = PyList_GET_SIZE(items2_.get());
    if (elements1) elements1->reset(Py_NewRef(items1_.get()));
    if (check_sizes() < 0) return -1;
    return assign_ids();
}

int ComparedPair::longest_subsequence(std::vector<size_t>* taken) {
    taken->clear();
    if (codes_) {
        rt::WithoutGil unlocked(static_cast<double>(n1_) * static_cast<double>(n2_) > kReleaseGilCells);
        BitParallelLcs lcs(a_.data(), static_cast<size_t>(n1_), b_.data(), static_cast<size_t>(n2_));
        return lcs.positions(taken, unlocked.checks()) ? 0 : -1;
    }
    // Elements with their own ==: every pair is compared once, directions at two bits per cell.
    const size_t stride = (static_cast<size_t>(n2_) + 3) / 4;
    if (n1_ > 0 && stride > std::numeric_limits<size_t>::max() / static_cast<size_t>(n1_)) {
        PyErr_NoMemory();
        return -1;
    }
    std::vector<uint8_t> dirs(static_cast<size_t>(n1_) * stride, 0);
    std::vector<int32_t> prev(static_cast<size_t>(n2_) + 1, 0), cur(static_cast<size_t>(n2_) + 1, 0);
    int32_t total = 0;
    const ObjectEq eq{items1_.get(), items2_.get()};
    if (fill_subsequence(n1_, n2_, eq, dirs.data(), stride, prev.data(), cur.data(), &total) < 0) return -1;
    taken->reserve(static_cast<size_t>(total));
    Py_ssize_t i = n1_, j = n2_;
    for (int32_t left = total; left > 0;) {
        const size_t col = static_cast<size_t>(j - 1);
        const uint8_t d = (dirs[static_cast<size_t>(i - 1) * stride + (col >> 2)] >> ((col & 3) * 2)) & 3;
        if (d == kDiagonal) {
            taken->push_back(static_cast<size_t>(i - 1));
            --i;
            --j;
            --left;
        } else if (d == kLeft) {
            --j;
        } else {
            --i;
        }
    }
    std::reverse(taken->begin(), taken->end());
    return 0;
}

int ComparedPair::longest_run(Py_ssize_t* end, Py_ssize_t* length) {
    if (codes_ && std::min(n1_, n2_) >= kAutomatonFrom) {
        rt::WithoutGil unlocked(static_cast<double>(n1_ + n2_) > kReleaseGilElements);
        size_t run_end = 0, run_length = 0;
        if (!first_longest_run(a_.data(), static_cast<size_t>(n1_), b_.data(), static_cast<size_t>(n2_), &run_end,
                               &run_length, unlocked.checks()))
            return -1;
        *end = static_cast<Py_ssize_t>(run_end);
        *length = static_cast<Py_ssize_t>(run_length);
        return 0;
    }
    std::vector<int32_t> prev(static_cast<size_t>(n2_) + 1, 0), cur(static_cast<size_t>(n2_) + 1, 0);
    if (codes_) {
        rt::WithoutGil unlocked(static_cast<double>(n1_) * static_cast<double>(n2_) > kReleaseGilCells);
        return fill_run_codes(a_.data(), n1_, b_.data(), n2_, prev.data(), cur.data(), end, length, unlocked.checks())
                   ? 0
                   : -1;
    }
    const ObjectEq eq{items1_.get(), items2_.get()};
    return fill_run(n1_, n2_, eq, prev.data(), cur.data(), end, length);
}

}  // namespace ordano::fasmel
