// Eight descriptor samples at a time with AVX2. The filter, cell and bin coordinates repeat the
// scalar float32 operations lane by lane, so the same samples are kept with the same base bins;
// atan2 and exp are polynomials. Lanes these do not cover (a non-finite magnitude, an orientation
// more than a turn away) go through add_sample. Pure C++.
#include "descriptor_samples.h"
#include "ordano/runtime/dispatch.h"

#if ORDANO_X86

namespace ordano::sift {
namespace {

// The Cephes single-precision polynomials for atan on [-tan(pi/8), tan(pi/8)] and exp on
// [-ln2/2, ln2/2], each within a few ulps.
constexpr float kPi = 3.14159265358979323846f, kHalfPi = kPi / 2, kQuarterPi = kPi / 4;
constexpr float kTanEighthPi = 0.414213562373095f;
constexpr float kLog2e = 1.44269504088896341f, kLn2High = 0.693359375f, kLn2Low = -2.12194440e-4f;

ORDANO_AVX2 inline __m256 splat(float x) { return _mm256_set1_ps(x); }

// atan2(y, x) for finite x and y, with the signs of zeros as libm gives them.
ORDANO_AVX2 __m256 atan2_lanes(__m256 y, __m256 x) {
    const __m256 sign = splat(-0.0f);
    const __m256 ax = _mm256_andnot_ps(sign, x), ay = _mm256_andnot_ps(sign, y);
    const __m256 high = _mm256_max_ps(ax, ay), low = _mm256_min_ps(ax, ay);
    // t = low / high, or (low - high) / (low + high) = atan(low / high) - pi / 4 transformed when the
    // ratio exceeds tan(pi / 8); 0 where both are zero.
    const __m256 reduce = _mm256_cmp_ps(low, _mm256_mul_ps(high, splat(kTanEighthPi)), _CMP_GT_OQ);
    const __m256 t = _mm256_and_ps(
        _mm256_div_ps(_mm256_blendv_ps(low, _mm256_sub_ps(low, high), reduce),
                      _mm256_blendv_ps(high, _mm256_add_ps(low, high), reduce)),
        _mm256_cmp_ps(high, _mm256_setzero_ps(), _CMP_NEQ_OQ));
    const __m256 z = _mm256_mul_ps(t, t);
    __m256 p = _mm256_sub_ps(_mm256_mul_ps(splat(8.05374449538e-2f), z), splat(1.38776856032e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, z), splat(1.99777106478e-1f));
    p = _mm256_sub_ps(_mm256_mul_ps(p, z), splat(3.33329491539e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, z), t), t);
    __m256 angle = _mm256_add_ps(p, _mm256_and_ps(reduce, splat(kQuarterPi)));
    angle = _mm256_blendv_ps(angle, _mm256_sub_ps(splat(kHalfPi), angle), _mm256_cmp_ps(ay, ax, _CMP_GT_OQ));
    // x < 0 or x = -0 turns to the far side; y's sign (zeros included) is the result's.
    angle = _mm256_blendv_ps(angle, _mm256_sub_ps(splat(kPi), angle), x);
    return _mm256_or_ps(angle, _mm256_and_ps(sign, y));
}

// exp(x) for x in -87 .. 0. The Gaussian's exponent stays above -(1 + 1 / window_size)², since the
// filter keeps cell coordinates within half a window and a cell of the centre.
ORDANO_AVX2 __m256 exp_lanes(__m256 x) {
    const __m256 n = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(x, splat(kLog2e)), splat(0.5f)));
    __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(n, splat(kLn2High)));
    r = _mm256_sub_ps(r, _mm256_mul_ps(n, splat(kLn2Low)));
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 p = _mm256_add_ps(_mm256_mul_ps(splat(1.9875691500e-4f), r), splat(1.3981999507e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), splat(8.3334519073e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), splat(4.1665795894e-2f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), splat(1.6666665459e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), splat(5.0000001201e-1f));
    p = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p, z), r), splat(1.0f));
    const __m256i power = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(power));
}

// rows[j] holds share j of eight samples; afterwards rows[i] holds the eight shares of sample i.
ORDANO_AVX2 void transpose(__m256 rows[8]) {
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(rows[i], rows[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(rows[i], rows[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i) {
        rows[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        rows[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

ORDANO_AVX2 __m256 load_lanes(const float* p, __m256i live, bool whole) {
    return whole ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, live);
}

}  // namespace

ORDANO_AVX2 std::size_t add_row_avx2(const SampleFrame& f, const SampleRow& row, float* merged, unsigned& invalid) {
    const __m256 sine = splat(f.sine), cosine = splat(f.cosine), width = splat(f.width);
    const __m256 along_rows = splat(row.along_rows), along_cols = splat(row.along_cols);
    const __m256 centre = splat(f.centre), half = splat(0.5f), below = splat(-1.0f), upper = splat(f.upper);
    const __m256 one = splat(1.0f), infinity = splat(INFINITY);
    const __m256 bins = splat(f.bins), n_bin = splat(static_cast<float>(f.n_bin)), per_turn = splat(1.0f / 360.0f);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i side = _mm256_set1_epi32(static_cast<int>(f.side));
    const __m256i bins_i = _mm256_set1_epi32(static_cast<int>(f.n_bin)), first_i = _mm256_set1_epi32(1);
    std::size_t kept = 0;
    for (std::int64_t i = 0; i < row.count; i += 8) {
        const std::int64_t remaining = row.count - i;
        const bool whole = remaining >= 8;
        const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(whole ? 8 : remaining)), lane);
        const __m256 fc = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(row.dc_begin + i)), lane));
        const __m256 cell_r = _mm256_div_ps(_mm256_add_ps(along_rows, _mm256_mul_ps(fc, sine)), width);
        const __m256 cell_c = _mm256_div_ps(_mm256_add_ps(along_cols, _mm256_mul_ps(fc, cosine)), width);
        const __m256 bin_r = _mm256_sub_ps(_mm256_add_ps(cell_r, centre), half);
        const __m256 bin_c = _mm256_sub_ps(_mm256_add_ps(cell_c, centre), half);
        const __m256 inside = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(bin_r, below, _CMP_GT_OQ), _mm256_cmp_ps(bin_r, upper, _CMP_LT_OQ)),
            _mm256_and_ps(_mm256_cmp_ps(bin_c, below, _CMP_GT_OQ), _mm256_cmp_ps(bin_c, upper, _CMP_LT_OQ)));
        const int keep = _mm256_movemask_ps(_mm256_and_ps(inside, _mm256_castsi256_ps(live)));
        if (keep == 0) continue;
        kept += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(keep)));

        const float* pixel = row.first + i;
        const __m256 d_col = _mm256_sub_ps(load_lanes(pixel + 1, live, whole), load_lanes(pixel - 1, live, whole));
        const __m256 d_row = _mm256_sub_ps(load_lanes(pixel - f.stride, live, whole),
                                           load_lanes(pixel + f.stride, live, whole));
        const __m256 magnitude = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(d_col, d_col), _mm256_mul_ps(d_row, d_row)));
        const __m256 exponent = _mm256_mul_ps(splat(f.gauss_factor),
                                              _mm256_add_ps(_mm256_mul_ps(cell_r, cell_r), _mm256_mul_ps(cell_c, cell_c)));
        const __m256 value = _mm256_mul_ps(magnitude, exp_lanes(exponent));
        __m256 direction = _mm256_mul_ps(atan2_lanes(d_row, d_col), splat(samples::kRadiansToDegrees));
        // remainder_of_turn: negatives move up a turn, -0 becomes +0.
        direction = _mm256_add_ps(direction, _mm256_and_ps(_mm256_cmp_ps(direction, _mm256_setzero_ps(), _CMP_LT_OQ),
                                                           splat(360.0f)));
        const __m256 bin_o = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(direction, splat(f.angle)), bins), per_turn);
        const __m256 floor_r = _mm256_floor_ps(bin_r), floor_c = _mm256_floor_ps(bin_c), floor_o = _mm256_floor_ps(bin_o);

        // Lanes for add_sample: a non-finite magnitude (from a non-finite gradient, or one too large
        // to square), whose invalid operations it tells, or an orientation base outside
        // -n_bin .. 2 n_bin - 1, which one wrap does not bring home.
        const __m256 ordinary = _mm256_and_ps(
            _mm256_cmp_ps(value, infinity, _CMP_LT_OQ),
            _mm256_and_ps(_mm256_cmp_ps(floor_o, _mm256_sub_ps(_mm256_setzero_ps(), n_bin), _CMP_GE_OQ),
                          _mm256_cmp_ps(floor_o, _mm256_add_ps(n_bin, n_bin), _CMP_LT_OQ)));
        if ((_mm256_movemask_ps(ordinary) & keep) != keep) {
            for (int k = 0; k < 8; ++k)
                if (keep >> k & 1) add_sample(f, row, row.dc_begin + i + k, pixel + k, merged, invalid);
            continue;
        }

        const __m256 b0 = _mm256_sub_ps(bin_r, floor_r), b1 = _mm256_sub_ps(bin_c, floor_c);
        const __m256 b2 = _mm256_sub_ps(bin_o, floor_o);
        const __m256 c0 = _mm256_sub_ps(one, b0), c1 = _mm256_sub_ps(one, b1), c2 = _mm256_sub_ps(one, b2);
        const __m256 b01 = _mm256_mul_ps(b0, b1), c01 = _mm256_mul_ps(c0, c1);
        __m256 shares[8] = {
            _mm256_mul_ps(b01, b2),
            _mm256_mul_ps(c0, _mm256_mul_ps(b1, b2)),
            _mm256_mul_ps(_mm256_mul_ps(b0, c1), b2),
            _mm256_mul_ps(b01, c2),
            _mm256_mul_ps(c01, b2),
            _mm256_mul_ps(_mm256_mul_ps(c0, b1), c2),
            _mm256_mul_ps(b0, _mm256_mul_ps(c1, c2)),
            _mm256_mul_ps(c01, c2),
        };
        for (__m256& share : shares) share = _mm256_mul_ps(value, share);
        transpose(shares);

        // The single wrap of the orientation base, then the slot of the base-bin triple.
        __m256i base_o = _mm256_cvttps_epi32(floor_o);
        base_o = _mm256_add_epi32(base_o, _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), base_o), bins_i));
        base_o = _mm256_sub_epi32(base_o, _mm256_andnot_si256(_mm256_cmpgt_epi32(bins_i, base_o), bins_i));
        const __m256i base_r = _mm256_add_epi32(_mm256_cvttps_epi32(floor_r), first_i);
        const __m256i base_c = _mm256_add_epi32(_mm256_cvttps_epi32(floor_c), first_i);
        const __m256i cell = _mm256_add_epi32(_mm256_mullo_epi32(base_r, side), base_c);
        const __m256i slot = _mm256_slli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cell, bins_i), base_o), 3);
        alignas(32) std::int32_t slots[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(slots), slot);
        for (unsigned bits = static_cast<unsigned>(keep); bits != 0; bits &= bits - 1) {
            const int k = __builtin_ctz(bits);
            float* target = merged + slots[k];
            _mm256_storeu_ps(target, _mm256_add_ps(_mm256_loadu_ps(target), shares[k]));
        }
    }
    return kept;
}

}  // namespace ordano::sift
#endif
