// A box of output pixels outside which no pixel can have a non-zero weight, so
// the kernels leave them in a few integer operations instead of working out the
// falloff. Wider than the falloff by far more than rounding could move it; when
// the context's values cannot be bounded safely the box covers everything.
#pragma once

#include "warp/WarpContext.h"

#include <cstdint>

namespace vresk {

// Sets the context's region from its other fields (call after they are set).
void setRejectionRegion(WarpContext& ctx) noexcept;

// A region that rejects nothing.
constexpr void acceptEverything(WarpContext& ctx) noexcept {
    ctx.rejectX = INT32_MIN;
    ctx.rejectY = INT32_MIN;
    ctx.rejectWidth = UINT32_MAX;
    ctx.rejectHeight = UINT32_MAX;
}

// True when the output pixel (x, y) lies outside the region. One unsigned
// comparison per axis: the region's left edge is stored relative to the output
// world, so the wrap of the layer position needs no work here.
[[gnu::always_inline]] inline bool outsideRegion(const WarpContext& ctx, int32_t x, int32_t y) noexcept {
    return static_cast<uint32_t>(y) - static_cast<uint32_t>(ctx.rejectY) > ctx.rejectHeight ||
           static_cast<uint32_t>(x) - static_cast<uint32_t>(ctx.rejectX) > ctx.rejectWidth;
}

} // namespace vresk
