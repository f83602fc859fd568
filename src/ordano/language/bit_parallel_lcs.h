// One longest common subsequence of two code sequences, 64 table cells per machine word.
//
// Row i of the length table m (the first i elements of a against every prefix of b) is kept as one
// bit per column: bit j is clear exactly when m[i][j + 1] = m[i][j] + 1. Row i follows from row
// i - 1 by one word-wide addition, whose carry out of bit j is m[i][j + 1] - m[i - 1][j + 1]: the
// vertical step that the walk back needs, one bit per cell, and only where b[j] differs from
// a[i - 1] (elsewhere the walk goes diagonally).
//
// Only every kBlockRows-th row is kept from the forward pass. The walk back recomputes one block of
// rows at a time from the row kept below it, holding their carries, so a few hundred kilobytes stay
// hot in cache where the whole table would be n1·n2/8 bytes of fresh pages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "lcs_row.h"

namespace ordano::fasmel {

class BitParallelLcs {
public:
    // Allocates everything the search needs (std::bad_alloc when it cannot).
    BitParallelLcs(const uint32_t* a, size_t n1, const uint32_t* b, size_t n2);

    // The positions in a of the subsequence the direction table's walk back takes ("up" on ties),
    // ascending, into *out. Called once; allocates nothing and touches no Python object. Calls
    // proceed() after every kWordsBetweenChecks or so of its word steps and, when that returns false,
    // stops there and returns false.
    bool positions(std::vector<size_t>* out, const std::function<bool()>& proceed);

private:
    static constexpr size_t kBlockRows = 64;
    static constexpr size_t kWordsBetweenChecks = size_t{1} << 25;  // some tens of milliseconds

    static size_t padded_words(size_t columns);  // words for columns 0 .. columns - 1, padded
    const uint64_t* match(size_t i) const;  // the columns of b equal to a[i], or null
    bool forward(const std::function<bool()>& proceed, size_t* length);  // keeps the block rows; m[n1][n2]
    void recompute_block(size_t first, size_t last, size_t words);

    const uint32_t *a_, *b_;
    size_t n1_, n2_, words_;
    AdvanceRow advance_;
    std::vector<uint64_t> masks_;     // per symbol of a that occurs in b: the columns of b holding it
    std::vector<int64_t> row_mask_;   // for each element of a, its mask's offset, or -1 (no match)
    std::vector<uint64_t> kept_;      // rows 0, kBlockRows, 2·kBlockRows, ... (words_ words each)
    std::vector<uint64_t> row_;       // the row being advanced
    std::vector<uint64_t> carries_;   // the vertical steps of one block, a row of words per row
    std::vector<size_t> positions_;
};

}  // namespace ordano::fasmel
