// Integer conversions of the geometry. The host sees exact 16.16 positions and box
// sizes, so every in-range result must be the plain truncation; out-of-range and
// wrapping cases are made well defined instead of left to the compiler.
#pragma once

#include <cstdint>
#include <limits>

namespace vresk {

// Truncates toward zero to a signed 32-bit integer. Values beyond the range
// saturate to its ends; NaN gives 0 (there is no nearer value to pick).
constexpr int32_t truncToInt32(double value) noexcept {
    if (!(value == value)) {
        return 0;
    }
    if (value >= 2147483647.0) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= -2147483648.0) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// 32-bit two's-complement arithmetic, as the host's integer coordinates wrap.
constexpr int32_t wrapAdd(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

constexpr int32_t wrapSub(int32_t a, int32_t b) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// -value << 16: a layer offset in whole pixels turned into 16.16.
constexpr int32_t wrapNegateToFixed(int32_t value) noexcept {
    return static_cast<int32_t>((0u - static_cast<uint32_t>(value)) << 16);
}

} // namespace vresk
