// One row step of the bit-parallel longest-common-subsequence table (see bit_parallel_lcs.h).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ordano::fasmel {

// Rows are padded to whole vectors of this many words: the padding of a row is all ones and that
// of a mask all zeros, so padding words only pass a carry on and never change.
constexpr size_t kRowWordAlign = 4;

// Advances `row` (row i - 1 of the table, `words` words, a multiple of kRowWordAlign) to row i,
// where `match` holds the columns of b equal to a[i - 1]: within each run of set bits ended by a
// clear one, the clear bit moves to the run's first matching column, which adding the matched bits
// to the row does. When `carries` is given it receives, at every column not matching a[i - 1], the
// carry out of that bit of the addition (the bits at matching columns are left clear).
using AdvanceRow = void (*)(uint64_t* row, const uint64_t* match, size_t words, uint64_t* carries);

// The fastest form for rows of `words` words: AVX2 where the processor has it and the rows are long
// enough for the vectors to pay off (1024 columns and more, as measured), otherwise word by word.
AdvanceRow advance_row(size_t words);

}  // namespace ordano::fasmel
