/*
 * Reduces the parameters, the pixel scale and the world origins to constants, so the divisions and
 * the square root are done once per render and not per pixel. The early returns come before the
 * reciprocals they protect, and may leave the context partly filled.
 */
#include "warp/WarpContext.h"

#include "warp/FixedPoint.h"
#include "warp/RejectionRegion.h"

namespace vresk {

bool buildWarpContext(const WarpParams& params, const PixelScale& scale, const World& output,
                      const World& input, bool smartRender, const HostInput& in,
                      WarpContext& ctx) {
    // A multiplication by 0.01, not a division by 100: the bits differ.
    const double reachFactor = params.reach * 0.01;
    if (reachFactor == 0.0) {
        return false;
    }
    if (params.radius == 0.0) {
        return false;
    }

    // Only a smart render's worlds carry origins the kernels must honour.
    if (smartRender) {
        ctx.outOriginX = output.originX;
        ctx.outOriginY = output.originY;
        // placePixel adds the output origin to reach layer coordinates; this negated origin takes
        // the sample position from there into the input world.
        ctx.inOffsetXFixed = wrapNegateToFixed(input.originX);
        ctx.inOffsetYFixed = wrapNegateToFixed(input.originY);
    } else {
        ctx.outOriginX = 0;
        ctx.outOriginY = 0;
        ctx.inOffsetXFixed = 0;
        ctx.inOffsetYFixed = 0;
    }

    const double fx = params.from.x * scale.invScaleX;
    const double tx = params.to.x * scale.invScaleX;
    const double fy = params.from.y * scale.invScaleY;
    const double ty = params.to.y * scale.invScaleY;

    // At scale 1, From 100, To 200 and Reach 50 give a shift of -50, an end point of 150 and, on a
    // horizontal drag, a dirX of 1.
    ctx.shiftX = (fx - tx) * reachFactor;
    ctx.shiftY = (fy - ty) * reachFactor;
    ctx.endX = fx - ctx.shiftX;
    ctx.endY = fy - ctx.shiftY;

    const double length = in.utils->squareRoot(ctx.shiftY * ctx.shiftY + ctx.shiftX * ctx.shiftX);
    if (length < 0.001) {
        return false;
    }

    // Half-pixel radii in 16.16; the area 0x10000 is 4 * 0.5 * 0.5 = 1. The block keeps a pointer
    // to the input world, which must outlive the iteration.
    ctx.sampleBlock = SampleBlock{0x8000, 0x8000, 0x10000, &input, {0, 0, 0, 0}};
    // Negate first, then divide: gives -0.0 for a horizontal drag's dirY.
    ctx.dirY = (-ctx.shiftY) / length;
    ctx.dirX = (-ctx.shiftX) / length;
    ctx.shiftBufX = scale.scaleX * ctx.shiftX;
    ctx.shiftBufY = scale.scaleY * ctx.shiftY;
    ctx.invBackLength = 1.0 / (length + params.radius);
    ctx.invRadius = 1.0 / params.radius;
    ctx.invScaleX = scale.invScaleX;
    ctx.invScaleY = scale.invScaleY;
    ctx.scaleX = scale.scaleX;
    ctx.scaleY = scale.scaleY;
    ctx.effectRef = in.effectRef;
    ctx.subpixelSample = SamplerFn{};
    ctx.areaSample = SamplerFn{};
    // Comes last because it reads the end point, direction, reciprocals, scales and origins set
    // above.
    setRejectionRegion(ctx);
    return true;
}

} // namespace vresk
