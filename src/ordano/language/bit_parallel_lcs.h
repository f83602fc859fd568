// Lengths of longest common subsequences of two code sequences, 64 table cells per machine word.
//
// Row i of the length table m (the first i elements of a against every prefix of b) is kept as one
// bit per column: bit j is clear exactly when m[i][j + 1] = m[i][j] + 1, so m[i][j] is j minus the
// set bits below j. Each row follows from the previous one by a word-wide add and subtract.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ordano::fasmel {

class BitParallelLcs {
public:
    // Allocates everything the fill needs (std::bad_alloc when it cannot).
    BitParallelLcs(const uint32_t* a, size_t n1, const uint32_t* b, size_t n2);

    // Computes every row; allocates nothing and touches no Python object.
    void fill();

    // m[i][j], for 0 <= i <= n1 and 0 <= j <= n2.
    int64_t length(size_t i, size_t j) const;

private:
    size_t n1_, n2_, words_;
    std::vector<uint64_t> masks_;     // per symbol of a that occurs in b: the columns of b holding it
    std::vector<int64_t> row_mask_;   // for each element of a, its mask's offset, or -1 (no match)
    std::vector<uint64_t> rows_;      // (n1 + 1) rows of words_ words; row 0 is all ones
};

}  // namespace ordano::fasmel
