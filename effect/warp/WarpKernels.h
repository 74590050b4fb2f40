// The per-pixel warp: the weight of the drag at a pixel, where the pixel samples
// the input, and (high quality) the box it samples over. The maths are plain
// functions of the WarpContext; the kernels only add the one host call.
//
// Per pixel: no division, no square root, no allocation, at most one host call;
// a pixel outside the rejection region costs two integer comparisons.
#pragma once

#include "kestrix/KestrixHost.h"
#include "warp/FixedPoint.h"
#include "warp/RejectionRegion.h"
#include "warp/WarpContext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vresk {

// 0 at or below 0, 1 at or above 1, a smooth step between. The operand order
// is fixed: (3 - (t + t)) * (t * t).
constexpr double smoothFalloff(double t) noexcept {
    if (t <= 0.0) {
        return 0.0;
    }
    if (t >= 1.0) {
        return 1.0;
    }
    return (3.0 - (t + t)) * (t * t);
}

// Falloff across the drag line; <= 0 at Radius or more to the side.
inline double acrossFactor(const WarpContext& ctx, double across) noexcept {
    return 1.0 - smoothFalloff(std::fabs(across * ctx.invRadius));
}

// Falloff along the drag: over Radius ahead of the end point, over the drag
// length plus Radius behind it. An along of -0.0 counts as ahead.
inline double alongFactor(const WarpContext& ctx, double along) noexcept {
    const double u = along >= 0.0 ? ctx.invRadius * along : (-along) * ctx.invBackLength;
    return 1.0 - smoothFalloff(u);
}

// The drag's strength at a position, 0..1; the across factor is tested first so
// that a position beside the drag costs one falloff.
inline double warpWeight(const WarpContext& ctx, double across, double along) noexcept {
    const double a = acrossFactor(ctx, across);
    if (a <= 0.0) {
        return 0.0;
    }
    const double b = alongFactor(ctx, along);
    if (b <= 0.0) {
        return 0.0;
    }
    return b * a;
}

// Where an output pixel lies: its layer position in buffer pixels and its
// distances across and along the drag in square units.
struct PixelPlace {
    double px;
    double py;
    double across;
    double along;
};

inline PixelPlace placePixel(const WarpContext& ctx, int32_t x, int32_t y) noexcept {
    PixelPlace place{};
    place.px = static_cast<double>(wrapAdd(x, ctx.outOriginX));
    place.py = static_cast<double>(wrapAdd(y, ctx.outOriginY));
    const double dx = place.px * ctx.invScaleX - ctx.endX;
    const double dy = place.py * ctx.invScaleY - ctx.endY;
    place.across = ctx.dirY * dx - ctx.dirX * dy;
    place.along = ctx.dirX * dx + ctx.dirY * dy;
    return place;
}

// The pixel's weight w0, or 0 when it lies outside the falloff (then it keeps
// the copied input and the host is not asked).
inline double pixelWeight(const WarpContext& ctx, const PixelPlace& place) noexcept {
    return warpWeight(ctx, place.across, place.along);
}

struct FixedPosition {
    KxFixed x;
    KxFixed y;
};

// The 16.16 sample position in the input world's own coordinates: the layer
// position moved by w0 times the displacement, truncated toward zero.
inline FixedPosition samplePosition(const WarpContext& ctx, const PixelPlace& place,
                                    double w0) noexcept {
    const int32_t tx = truncToInt32((w0 * ctx.shiftBufX + place.px) * (-65536.0));
    const int32_t ty = truncToInt32((w0 * ctx.shiftBufY + place.py) * (-65536.0));
    return FixedPosition{wrapSub(ctx.inOffsetXFixed, tx), wrapSub(ctx.inOffsetYFixed, ty)};
}

struct SampleBox {
    KxFixed xRadius;
    KxFixed yRadius;
    KxFixed area;
};

// 4 * xRadius * yRadius in 16.16, the product formed in 64 bits. Clamped radii
// give at most 0x41010000; larger ones (only from nonsensical scale factors)
// wrap in the 32-bit store instead of being undefined.
constexpr KxFixed boxArea(KxFixed xRadius, KxFixed yRadius) noexcept {
    return static_cast<KxFixed>(
        ((static_cast<int64_t>(xRadius) * static_cast<int64_t>(yRadius)) >> 16) * 4);
}

inline constexpr double MaxBoxRadius = 64.0; // buffer pixels, before the half pixel

// The box a high-quality sample covers: the largest change of the displacement
// over one square unit to the right or below, per axis, plus half a pixel.
// Returns false when both neighbours lie outside the falloff (the render pass's
// half-pixel box stays).
inline bool sampleBox(const WarpContext& ctx, const PixelPlace& place, double w0,
                      SampleBox& box) noexcept {
    const double w1 = warpWeight(ctx, place.across + ctx.dirY, place.along + ctx.dirX);
    const double w2 = warpWeight(ctx, place.across - ctx.dirX, place.along + ctx.dirY);
    if (!(w1 > 0.0 || w2 > 0.0)) {
        return false;
    }
    double rx = std::max(std::fabs(ctx.shiftX * w1 - ctx.shiftX * w0),
                         std::fabs(ctx.shiftX * w2 - ctx.shiftX * w0)) *
                ctx.scaleX;
    double ry = std::max(std::fabs(ctx.shiftY * w1 - ctx.shiftY * w0),
                         std::fabs(ctx.shiftY * w2 - ctx.shiftY * w0)) *
                ctx.scaleY;
    if (rx > MaxBoxRadius) {
        rx = MaxBoxRadius;
    }
    if (ry > MaxBoxRadius) {
        ry = MaxBoxRadius;
    }
    box.xRadius = truncToInt32(rx * 65536.0 + 32768.0);
    box.yRadius = truncToInt32(ry * 65536.0 + 32768.0);
    box.area = boxArea(box.xRadius, box.yRadius);
    return true;
}

// The step both kernels share: a pixel outside the region, or one the drag
// does not move, keeps the copy of the input; any other is sampled by
// `sample(ctx, place, w0)` at the depth's sampler.
template <class Sample>
KxErr warpPixel(void* refcon, int32_t x, int32_t y, Sample sample) noexcept {
    const WarpContext& ctx = *static_cast<const WarpContext*>(refcon);
    if (outsideRegion(ctx, x, y)) {
        return 0;
    }
    const PixelPlace place = placePixel(ctx, x, y);
    const double w0 = pixelWeight(ctx, place);
    if (w0 == 0.0) {
        return 0;
    }
    return sample(ctx, place, w0);
}

// Normal quality: one interpolated sample at the displaced position.
template <class Depth>
KxErr FastWarpKernel(void* refcon, int32_t x, int32_t y, typename Depth::Pixel* /*inPixel*/,
                     typename Depth::Pixel* outPixel) noexcept {
    return warpPixel(refcon, x, y, [outPixel](const WarpContext& ctx, const PixelPlace& place, double w0) noexcept {
        const FixedPosition at = samplePosition(ctx, place, w0);
        return (ctx.subpixelSample.*Depth::sampler)(ctx.effectRef, at.x, at.y, &ctx.sampleBlock, outPixel);
    });
}

// High quality: an area sample whose box follows the local stretch.
template <class Depth>
KxErr QualityWarpKernel(void* refcon, int32_t x, int32_t y, typename Depth::Pixel* /*inPixel*/,
                        typename Depth::Pixel* outPixel) noexcept {
    return warpPixel(refcon, x, y, [outPixel](const WarpContext& ctx, const PixelPlace& place, double w0) noexcept {
        // A private copy: calls for other pixels share the context's block.
        SampleBlock block = ctx.sampleBlock;
        SampleBox box{};
        if (sampleBox(ctx, place, w0, box)) {
            block.xRadius = box.xRadius;
            block.yRadius = box.yRadius;
            block.area = box.area;
        }
        const FixedPosition at = samplePosition(ctx, place, w0);
        return (ctx.areaSample.*Depth::sampler)(ctx.effectRef, at.x, at.y, &block, outPixel);
    });
}

} // namespace vresk
