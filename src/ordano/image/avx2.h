// Kernels with an AVX2 form beside their baseline one, chosen at run time: a function marked
// ORDANO_AVX2 is compiled for AVX2 (without FMA, so roundings stay those of the baseline form) and
// is called only when has_avx2() holds.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define ORDANO_WITH_AVX2 1
#define ORDANO_AVX2 __attribute__((target("avx2")))
#else
#define ORDANO_WITH_AVX2 0
#endif

namespace ordano::sift {

inline bool has_avx2() {
#if ORDANO_WITH_AVX2
    static const bool present = __builtin_cpu_supports("avx2");
    return present;
#else
    return false;
#endif
}

}  // namespace ordano::sift
