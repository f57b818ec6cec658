#pragma once

// The AVX2 paths of the pixel loops are compiled in for every x86-64 build
// and chosen at run time, so one binary runs on machines without AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

namespace remote_desktop_core::platform {

inline bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Two 16-bit factors in every 32-bit lane, for _mm256_madd_epi16: `low` for
// the even word, `high` for the odd one.
__attribute__((target("avx2"), always_inline)) inline __m256i factor_pair(int low, int high) {
    const unsigned lane = (static_cast<unsigned>(high) << 16) | (static_cast<unsigned>(low) & 0xFFFFu);
    return _mm256_set1_epi32(static_cast<int>(lane));
}

}  // namespace remote_desktop_core::platform
#endif
