// The candidates of a selection step: the column sets it may move to from the current one.
#pragma once
#include <Python.h>

#include <cstdint>
#include <vector>

namespace ordano::linear {

// The column sets of one step's candidates, flattened row by row (m × s).
struct Candidates {
    std::vector<int64_t> sets;
    Py_ssize_t m = 0, s = 0;
};

// Forward: the current columns `index` with each column of X_wise's n_wise not among them appended.
// Backward: `index` with each of its columns removed in turn.
Candidates candidates_of(const std::vector<int64_t>& index, bool forward, Py_ssize_t n_wise);

// `indices` as numpy.array makes it from the step's column sets: int64 rows, or float64 when the
// sets are empty (the last backward step), since NumPy cannot tell the type of empty lists.
PyObject* indices_array(const Candidates& c);

// The current columns, "index" of the last model, as int64 values; -1 with an exception set.
int index_values(PyObject* array, std::vector<int64_t>* out);

}  // namespace ordano::linear
