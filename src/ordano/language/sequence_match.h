// Two sequences read once for pairwise comparison by the dynamic programs of fasmel.
//
// Elements are compared the cheapest way that gives the same answers as `s1[i] == s2[j]`:
// code points for two strs; offsets from the least for exact ints less than 2^32 apart; small
// integer ids when every element is of a builtin type whose == agrees with its hash (a float NaN
// gets an id of its own, since it equals nothing); otherwise the elements' own ==, called for every
// pair in row-major order, its errors propagating.
#pragma once
#include <Python.h>

#include <cstdint>
#include <vector>

#include "ordano/runtime/objects.h"

namespace ordano::fasmel {

class ComparedPair {
public:
    // Reads the lengths and elements of both sequences; 0, or -1 with an exception set.
    // elements1, when given, receives a list of the elements of s1.
    int load(PyObject* s1, PyObject* s2, rt::Ref* elements1);

    // Positions in s1 of one longest common subsequence, ascending (ties take the upper cell).
    int longest_subsequence(std::vector<size_t>* taken);

    // The first longest common run in s1: its end (exclusive) and its length.
    int longest_run(Py_ssize_t* end, Py_ssize_t* length);

private:
    int read_items(PyObject* s, Py_ssize_t n, rt::Ref* items);  // n: its length, already taken
    int assign_ids();
    bool int_codes();  // exact ints no more than 2^32 - 1 apart: their offsets from the least
    int check_sizes() const;

    bool codes_ = false;             // compare a_/b_ instead of calling ==
    std::vector<uint32_t> a_, b_;    // code points or ids
    rt::Ref items1_, items2_;        // lists of the elements, when == must be called
    Py_ssize_t n1_ = 0, n2_ = 0;
};

}  // namespace ordano::fasmel
