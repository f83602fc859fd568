#include "bit_parallel_lcs.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

namespace ordano::fasmel {

BitParallelLcs::BitParallelLcs(const uint32_t* a, size_t n1, const uint32_t* b, size_t n2)
    : n1_(n1), n2_(n2), words_((n2 + 63) / 64), row_mask_(n1, -1), rows_((n1 + 1) * words_, 0) {
    std::unordered_map<uint32_t, int64_t> offsets;  // symbols of a; -1 until seen in b
    for (size_t i = 0; i < n1; ++i) offsets.emplace(a[i], -1);
    for (size_t j = 0; j < n2; ++j) {
        auto found = offsets.find(b[j]);
        if (found == offsets.end()) continue;
        if (found->second < 0) {
            found->second = static_cast<int64_t>(masks_.size());
            masks_.resize(masks_.size() + words_, 0);
        }
        masks_[static_cast<size_t>(found->second) + j / 64] |= uint64_t{1} << (j % 64);
    }
    for (size_t i = 0; i < n1; ++i) row_mask_[i] = offsets[a[i]];
    std::fill(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(words_), ~uint64_t{0});
}

void BitParallelLcs::fill() {
    for (size_t i = 0; i < n1_; ++i) {
        const uint64_t* prev = rows_.data() + i * words_;
        uint64_t* cur = rows_.data() + (i + 1) * words_;
        if (row_mask_[i] < 0) {
            std::copy(prev, prev + words_, cur);
            continue;
        }
        const uint64_t* match = masks_.data() + row_mask_[i];
        uint64_t carry = 0, borrow = 0;
        for (size_t k = 0; k < words_; ++k) {
            const uint64_t v = prev[k], u = v & match[k];
            const uint64_t partial = v + u;
            const uint64_t sum = partial + carry;
            carry = (partial < v) | (sum < partial);
            const uint64_t diff = v - u - borrow;
            borrow = (v < u) | ((v - u) < borrow);
            cur[k] = sum | diff;
        }
    }
}

int64_t BitParallelLcs::length(size_t i, size_t j) const {
    const uint64_t* row = rows_.data() + i * words_;
    int64_t ones = 0;
    for (size_t k = 0; k < j / 64; ++k) ones += std::popcount(row[k]);
    if (j % 64) ones += std::popcount(row[j / 64] & ((uint64_t{1} << (j % 64)) - 1));
    return static_cast<int64_t>(j) - ones;
}

}  // namespace ordano::fasmel
