// One longest common subsequence of two code sequences, found 64 table cells per machine word.
#include "bit_parallel_lcs.h"

#include <algorithm>
#include <bit>

namespace ordano::fasmel {

namespace {

// The symbols of a, each with the offset of its mask once it is seen in b (-1 until then): open
// addressing over a power of two of slots, at most half of them used.
class SymbolOffsets {
public:
    explicit SymbolOffsets(size_t symbols)
        : shift_(64 - std::countr_zero(std::bit_ceil(2 * symbols + 2))), symbol_(size_t{1} << (64 - shift_)),
          offset_(symbol_.size(), kEmpty) {}

    int64_t& operator[](uint32_t symbol) {  // inserts the symbol (offset -1) when new
        const size_t at = slot(symbol);
        if (offset_[at] == kEmpty) {
            symbol_[at] = symbol;
            offset_[at] = -1;
        }
        return offset_[at];
    }

    int64_t* find(uint32_t symbol) {
        const size_t at = slot(symbol);
        return offset_[at] == kEmpty ? nullptr : &offset_[at];
    }

private:
    static constexpr int64_t kEmpty = -2;

    size_t slot(uint32_t symbol) const {  // the symbol's slot, or the empty one where it goes
        const size_t mask = symbol_.size() - 1;
        size_t at = static_cast<size_t>((symbol * 0x9E3779B97F4A7C15u) >> shift_);
        while (offset_[at] != kEmpty && symbol_[at] != symbol) at = (at + 1) & mask;
        return at;
    }

    int shift_;
    std::vector<uint32_t> symbol_;
    std::vector<int64_t> offset_;
};

}  // namespace

BitParallelLcs::BitParallelLcs(const uint32_t* a, size_t n1, const uint32_t* b, size_t n2)
    : a_(a), b_(b), n1_(n1), n2_(n2), words_(padded_words(n2)), advance_(advance_row(words_)), row_mask_(n1),
      kept_((n1 + kBlockRows - 1) / kBlockRows * words_), row_(words_),
      carries_(std::min(n1, kBlockRows) * words_) {
    SymbolOffsets offsets(n1);
    for (size_t i = 0; i < n1; ++i) offsets[a[i]];
    for (size_t j = 0; j < n2; ++j) {
        int64_t* offset = offsets.find(b[j]);
        if (!offset) continue;
        if (*offset < 0) {
            *offset = static_cast<int64_t>(masks_.size());
            masks_.resize(masks_.size() + words_, 0);
        }
        masks_[static_cast<size_t>(*offset) + j / 64] |= uint64_t{1} << (j % 64);
    }
    for (size_t i = 0; i < n1; ++i) row_mask_[i] = offsets[a[i]];
    positions_.reserve(std::min(n1, n2));
}

const uint64_t* BitParallelLcs::match(size_t i) const {
    return row_mask_[i] < 0 ? nullptr : masks_.data() + row_mask_[i];
}

size_t BitParallelLcs::padded_words(size_t columns) {
    return (columns + 64 * kRowWordAlign - 1) / (64 * kRowWordAlign) * kRowWordAlign;
}

bool BitParallelLcs::forward(const std::function<bool()>& proceed, size_t* length) {
    std::fill(row_.begin(), row_.end(), ~uint64_t{0});  // row 0; bits past n2 stay set in every row
    const size_t piece = std::max<size_t>(1, kWordsBetweenChecks / std::max<size_t>(words_, 1));  // rows
    for (size_t first = 0; first < n1_; first += piece) {
        if (first > 0 && !proceed()) return false;
        for (size_t i = first; i < std::min(n1_, first + piece); ++i) {
            if (i % kBlockRows == 0) std::copy(row_.begin(), row_.end(), kept_.begin() + (i / kBlockRows) * words_);
            if (const uint64_t* m = match(i)) advance_(row_.data(), m, words_, nullptr);
        }
    }
    size_t set = 0;
    for (uint64_t w : row_) set += static_cast<size_t>(std::popcount(w));
    *length = words_ * 64 - set;
    return true;
}

// Carries of rows first + 1 .. last, from the kept row `first`, over the first `words` words only:
// carries run towards higher columns, so the columns left of the walk need nothing right of them.
void BitParallelLcs::recompute_block(size_t first, size_t last, size_t words) {
    std::copy_n(kept_.begin() + (first / kBlockRows) * words_, words, row_.begin());
    for (size_t i = first; i < last; ++i) {
        uint64_t* carries = carries_.data() + (i - first) * words;
        if (const uint64_t* m = match(i))
            advance_(row_.data(), m, words, carries);
        else
            std::fill_n(carries, words, 0);
    }
}

bool BitParallelLcs::positions(std::vector<size_t>* out, const std::function<bool()>& proceed) {
    size_t i = n1_, j = n2_, left = 0, since_check = 0;
    if (!forward(proceed, &left)) return false;
    while (left > 0 && i > 0 && j > 0) {
        const size_t first = (i - 1) / kBlockRows * kBlockRows, words = padded_words(j);
        since_check += (i - first) * words;
        if (since_check >= kWordsBetweenChecks) {
            if (!proceed()) return false;
            since_check = 0;
        }
        recompute_block(first, i, words);
        // m[i][j] = left throughout. Unequal elements take "up" unless m[i - 1][j] is one less.
        while (left > 0 && i > first && j > 0) {
            if (a_[i - 1] == b_[j - 1]) {
                positions_.push_back(--i);  // within the capacity reserved
                --j;
                --left;
            } else if (carries_[(i - 1 - first) * words + (j - 1) / 64] >> ((j - 1) % 64) & 1) {
                --j;
            } else {
                --i;
            }
        }
    }
    std::reverse(positions_.begin(), positions_.end());
    *out = std::move(positions_);
    return true;
}

}  // namespace ordano::fasmel
