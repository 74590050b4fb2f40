#include "Simd.h"

#include <cstdlib>
#include <cstring>

namespace simhost::detail::simd {

namespace {

Level detect() noexcept {
    const char* asked = std::getenv("VRESK_HOST_SIMD");
    if (asked && std::strcmp(asked, "sse2") == 0) return Level::Sse2;
    // Reports AVX2 only where the system also saves the wide registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? Level::Avx2 : Level::Sse2;
}

} // namespace

Level level() noexcept {
    static const Level chosen = detect();
    return chosen;
}

const char* levelName(Level l) noexcept { return l == Level::Avx2 ? "avx2" : "sse2"; }

} // namespace simhost::detail::simd
