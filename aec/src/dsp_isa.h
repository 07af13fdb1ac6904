// The x86 vector forms of the canceller's numeric kernels: the intrinsics, the attribute that
// builds one function for AVX2, and the widest instruction set of the machine, found once.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#define AEC_X86 1
#define AEC_AVX2 __attribute__((target("avx2")))

namespace aec {

enum class Isa { sse2, avx2 };

inline Isa bestIsa() {
    static const Isa best = __builtin_cpu_supports("avx2") ? Isa::avx2 : Isa::sse2;
    return best;
}

}  // namespace aec
#endif
