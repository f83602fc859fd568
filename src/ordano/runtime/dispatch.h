// Processor-specific kernel variants: which ones a build holds, and which one this processor runs.
#pragma once

// Only x86-64 builds by GCC or Clang on ELF hold AVX2 and AVX-512 variants beside the portable code;
// every other build, and one configured with ORDANO_PORTABLE, holds the portable code alone. A variant
// is chosen once, at load, through a function pointer: ifunc and target_clones do not exist on every
// platform, function pointers do.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__) && !defined(ORDANO_PORTABLE)
#define ORDANO_X86 1
#include <immintrin.h>
// FMA comes with AVX2 here; files whose results must equal another library's bits are compiled with
// -ffp-contract=off, so only an explicit fused intrinsic would fuse there.
#define ORDANO_AVX2 __attribute__((target("avx2,fma")))
#define ORDANO_AVX512 __attribute__((target("avx2,fma,avx512f,avx512vl,avx512dq")))
#else
#define ORDANO_X86 0
#endif

#include <cstdlib>
#include <cstring>

// A kernel body written once and compiled into each variant of `Clones`.
#define ORDANO_CLONED __attribute__((always_inline)) inline

namespace ordano::rt {

// Ordered: a processor that runs one runs those before it.
enum class Isa { portable, avx2, avx512 };

// The widest variant both this build and this processor have. The environment variable ORDANO_ISA
// ("portable" or "avx2") lowers it, so that tests run the narrower variants on any machine.
inline Isa detect_isa() {
    Isa widest = Isa::portable;
#if ORDANO_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        widest = Isa::avx2;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512dq"))
            widest = Isa::avx512;
    }
#endif
    const char* cap = std::getenv("ORDANO_ISA");
    if (cap && std::strcmp(cap, "portable") == 0) return Isa::portable;
    if (cap && std::strcmp(cap, "avx2") == 0 && widest > Isa::avx2) return Isa::avx2;
    return widest;
}

// Found once per module, when its first kernel is chosen at load.
inline Isa isa() {
    static const Isa widest = detect_isa();
    return widest;
}

// The variant's name, as a module with kernels gives isa() in its private global `_kernel_isa`.
inline const char* isa_name(Isa isa) {
    constexpr const char* names[] = {"portable", "avx2", "avx512"};
    return names[static_cast<int>(isa)];
}

// The body F compiled once per instruction set up to `Widest` (the portable code first), and the
// widest of them this processor runs: `const auto kernel = rt::Clones<kernel_of>::pick();`.
template <auto F, Isa Widest = Isa::avx512>
struct Clones;

template <class R, class... A, R (*F)(A...), Isa Widest>
struct Clones<F, Widest> {
    using Kernel = R (*)(A...);

    static R portable(A... a) { return F(a...); }
#if ORDANO_X86
    ORDANO_AVX2 static R avx2(A... a) { return F(a...); }
    ORDANO_AVX512 static R avx512(A... a) { return F(a...); }
#endif

    static Kernel pick() {
#if ORDANO_X86
        if constexpr (Widest >= Isa::avx512)
            if (isa() >= Isa::avx512) return avx512;
        if constexpr (Widest >= Isa::avx2)
            if (isa() >= Isa::avx2) return avx2;
#endif
        return portable;
    }
};

}  // namespace ordano::rt
