// The row step of the bit-parallel LCS table, portable and with the x86-64 carry chain.
#include "lcs_row.h"

#include "ordano/runtime/dispatch.h"

namespace ordano::fasmel {
namespace {

// Word by word, the carry passed along. Where v has a bit and u not, the bit of the sum is clear
// exactly when a carry came in and went on: v & ~sum is the carry out at the unmatched columns.
template <bool kCarries>
void advance_words(uint64_t* __restrict row, const uint64_t* __restrict match, size_t words,
                   uint64_t* __restrict carries) {
#if ORDANO_X86
    unsigned char carry = 0;
#else
    uint64_t carry = 0;
#endif
    for (size_t k = 0; k < words; ++k) {
        const uint64_t v = row[k], u = v & match[k];
#if ORDANO_X86
        unsigned long long sum;
        carry = _addcarry_u64(carry, v, u, &sum);
#else
        const unsigned __int128 wide = static_cast<unsigned __int128>(v) + u + carry;
        const uint64_t sum = static_cast<uint64_t>(wide);
        carry = static_cast<uint64_t>(wide >> 64);
#endif
        row[k] = sum | (v & ~match[k]);
        if constexpr (kCarries) carries[k] = v & ~sum;
    }
}

void advance_baseline(uint64_t* row, const uint64_t* match, size_t words, uint64_t* carries) {
    if (carries)
        advance_words<true>(row, match, words, carries);
    else
        advance_words<false>(row, match, words, carries);
}

#if ORDANO_X86
// Four words per vector, in groups of 64 words. A first pass adds each word without its incoming
// carry and notes, one bit per word, whether the word makes a carry (g) or passes one on (p, the
// sum is all ones). One 64-bit addition then yields every word's incoming carry, exactly as bit
// carries arise in a sum whose bits generate (g) or propagate (p); a second pass adds them in.
alignas(32) constexpr uint64_t kLaneCarries[16][4] = {
    {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}, {1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 1, 0},
    {0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}, {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}};

template <bool kCarries>
ORDANO_AVX2 void advance_vectors(uint64_t* __restrict row, const uint64_t* __restrict match, size_t words,
                                 uint64_t* __restrict carries) {
    const __m256i ones = _mm256_set1_epi64x(-1);
    unsigned char carry = 0;
    for (size_t first = 0; first < words; first += 64) {
        const size_t count = words - first < 64 ? words - first : 64;
        uint64_t generate = 0, propagate = 0;
        for (size_t k = 0; k < count; k += 4) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + first + k));
            const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(match + first + k));
            const __m256i u = _mm256_and_si256(v, m), sum = _mm256_add_epi64(v, u);
            const __m256i out = _mm256_or_si256(u, _mm256_andnot_si256(sum, v));  // carry out: top bit
            generate |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(out))) << k;
            propagate |= static_cast<uint64_t>(
                             _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(sum, ones))))
                         << k;
        }
        const uint64_t either = generate | propagate;
        unsigned long long total;
        const unsigned char next = _addcarry_u64(carry, either, generate, &total);
        const uint64_t incoming = total ^ either ^ generate;
        carry = next;
        for (size_t k = 0; k < count; k += 4) {
            uint64_t* at = row + first + k;
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
            const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(match + first + k));
            const __m256i lane = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneCarries[incoming >> k & 15]));
            const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(v, _mm256_and_si256(v, m)), lane);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_or_si256(sum, _mm256_andnot_si256(m, v)));
            if constexpr (kCarries)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(carries + first + k), _mm256_andnot_si256(sum, v));
        }
    }
}

ORDANO_AVX2 void advance_avx2(uint64_t* row, const uint64_t* match, size_t words, uint64_t* carries) {
    if (carries)
        advance_vectors<true>(row, match, words, carries);
    else
        advance_vectors<false>(row, match, words, carries);
}
#endif

}  // namespace

AdvanceRow advance_row(size_t words) {
#if ORDANO_X86
    return rt::isa() >= rt::Isa::avx2 && words >= 16 ? advance_avx2 : advance_baseline;
#else
    (void)words;
    return advance_baseline;
#endif
}

}  // namespace ordano::fasmel
