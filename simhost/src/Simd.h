// The vector helpers the samplers and the area tables share: a pixel's four
// channels as doubles and back, with SSE2 (every x86-64 processor) and AVX2
// (chosen once, when the processor has it). Both give the same bits: the same
// IEEE operations in the same order, only more lanes at a time.
//
// Both targets of this project are x86-64, where SSE2 is part of the
// architecture, so there is no scalar path to keep in step.
#pragma once

#include "simhost/Image.h"

#include <cstdint>
#include <cstring>

#if !defined(__SSE2__)
#error "the simulated host's samplers need SSE2 (every x86-64 processor has it)"
#endif
#include <immintrin.h>

namespace simhost::detail::simd {

// The vector unit the samplers use, decided once per process: AVX2 when the
// processor and the system support it, else SSE2. VRESK_HOST_SIMD=sse2 asks for
// SSE2 on any machine, so that the tests can compare the two.
enum class Level { Sse2, Avx2 };
Level level() noexcept;
const char* levelName(Level level) noexcept;

#define SIMHOST_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

// -------------------------------------------------------------------- SSE2

// A pixel's channels as two pairs of doubles, (alpha, red) and (green, blue).
struct Quad {
    __m128d lo, hi;
};

inline Quad quadOf(__m128i ints) noexcept {
    return Quad{_mm_cvtepi32_pd(ints), _mm_cvtepi32_pd(_mm_shuffle_epi32(ints, 0xEE))};
}
inline __m128i intsOf(const Pixel8& p) noexcept {
    int32_t v;
    std::memcpy(&v, &p, sizeof v);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero);
}
inline __m128i intsOf(const Pixel16& p) noexcept {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p)), _mm_setzero_si128());
}
inline Quad quadOf(const Pixel8& p) noexcept { return quadOf(intsOf(p)); }
inline Quad quadOf(const Pixel16& p) noexcept { return quadOf(intsOf(p)); }
inline Quad quadOf(const PixelFloat& p) noexcept {
    const __m128 f = _mm_loadu_ps(&p.alpha);
    return Quad{_mm_cvtps_pd(f), _mm_cvtps_pd(_mm_movehl_ps(f, f))};
}
// A table entry's four channels: integer sums below 2^31, or doubles.
inline Quad quadOf(const uint32_t* e) noexcept {
    return quadOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)));
}
inline Quad quadOf(const double* e) noexcept { return Quad{_mm_loadu_pd(e), _mm_loadu_pd(e + 2)}; }

// Four int32 channels, each within the depth's range, stored as a pixel.
inline void storeInts(__m128i v, Pixel8& out) noexcept {
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
    const int32_t b = _mm_cvtsi128_si32(bytes);
    std::memcpy(&out, &b, sizeof b);
}
inline void storeInts(__m128i v, Pixel16& out) noexcept {
    // Signed packing after a shift by 32768, undone on the 16-bit lanes.
    const __m128i shifted = _mm_sub_epi32(v, _mm_set1_epi32(32768));
    const __m128i words = _mm_xor_si128(_mm_packs_epi32(shifted, shifted), _mm_set1_epi16(int16_t(-32768)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&out), words);
}

// Back to a pixel; integer channels are non-negative and within range, so
// truncation is the floor.
inline void storeQuad(const Quad& q, Pixel8& out) noexcept {
    storeInts(_mm_unpacklo_epi64(_mm_cvttpd_epi32(q.lo), _mm_cvttpd_epi32(q.hi)), out);
}
inline void storeQuad(const Quad& q, Pixel16& out) noexcept {
    storeInts(_mm_unpacklo_epi64(_mm_cvttpd_epi32(q.lo), _mm_cvttpd_epi32(q.hi)), out);
}
inline void storeQuad(const Quad& q, PixelFloat& out) noexcept {
    _mm_storeu_ps(&out.alpha, _mm_movelh_ps(_mm_cvtpd_ps(q.lo), _mm_cvtpd_ps(q.hi)));
}

// -------------------------------------------------------------------- AVX2

// A pixel's four channels as one vector of doubles (alpha first).
SIMHOST_AVX2 __m256d wideOf(const Pixel8& p) noexcept {
    int32_t v;
    std::memcpy(&v, &p, sizeof v);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}
SIMHOST_AVX2 __m256d wideOf(const Pixel16& p) noexcept {
    return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p))));
}
SIMHOST_AVX2 __m256d wideOf(const PixelFloat& p) noexcept { return _mm256_cvtps_pd(_mm_loadu_ps(&p.alpha)); }
SIMHOST_AVX2 __m256d wideOf(const uint32_t* e) noexcept {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)));
}
SIMHOST_AVX2 __m256d wideOf(const double* e) noexcept { return _mm256_loadu_pd(e); }

SIMHOST_AVX2 void storeWide(__m256d v, Pixel8& out) noexcept {
    const __m128i ints = _mm256_cvttpd_epi32(v);
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(ints, ints), _mm_setzero_si128());
    const int32_t b = _mm_cvtsi128_si32(bytes);
    std::memcpy(&out, &b, sizeof b);
}
SIMHOST_AVX2 void storeWide(__m256d v, Pixel16& out) noexcept {
    const __m128i ints = _mm256_cvttpd_epi32(v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&out), _mm_packus_epi32(ints, ints));
}
SIMHOST_AVX2 void storeWide(__m256d v, PixelFloat& out) noexcept { _mm_storeu_ps(&out.alpha, _mm256_cvtpd_ps(v)); }

// Four means, each already plus one half, truncated to integers. False when one
// lies within 1e-9 of a rounding boundary, where the caller must settle it
// exactly: the double quotient may be off by a few units in the last place.
inline bool roundedMeans(__m128d tLo, __m128d tHi, __m128i& rounded) noexcept {
    const __m128i r = _mm_unpacklo_epi64(_mm_cvttpd_epi32(tLo), _mm_cvttpd_epi32(tHi));
    const __m128d fLo = _mm_sub_pd(tLo, _mm_cvtepi32_pd(r));
    const __m128d fHi = _mm_sub_pd(tHi, _mm_cvtepi32_pd(_mm_shuffle_epi32(r, 0xEE)));
    const __m128d low = _mm_set1_pd(1e-9), high = _mm_set1_pd(1.0 - 1e-9);
    const int doubt = _mm_movemask_pd(_mm_or_pd(_mm_cmplt_pd(fLo, low), _mm_cmpgt_pd(fLo, high))) |
                      _mm_movemask_pd(_mm_or_pd(_mm_cmplt_pd(fHi, low), _mm_cmpgt_pd(fHi, high)));
    rounded = r;
    return doubt == 0;
}

} // namespace simhost::detail::simd
