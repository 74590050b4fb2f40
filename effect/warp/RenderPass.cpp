/*
 * A single template, instantiated per depth, turns a render context into a series of host calls.
 * The fill and the copy come first because the kernels write nothing for a pixel the drag leaves
 * alone, so whatever is already there is the final result. The WarpContext lives on renderWarp's
 * stack and reaches the kernels as the iterate refcon, so it must be complete before callIterate
 * starts.
 */
#include "warp/RenderPass.h"

#include "params/Params.h"
#include "warp/FixedPoint.h"
#include "warp/PixelScale.h"
#include "warp/PixelTraits.h"
#include "warp/WarpContext.h"
#include "warp/WarpKernels.h"

namespace vresk {
namespace {

// The iterate suite is held exactly while the host iterates: a cache of its own,
// torn down on every way out.
template <class Depth>
KxErr callIterate(HostInput* in, int32_t progressStart, int32_t progressEnd, const World* src,
                  const Rect* area, void* refcon, typename Depth::Kernel kernel, World* dst) {
    SuiteCache local(in->suiteBroker);
    const auto* iterate = local.getSuite<typename Depth::IterateSuite>(Depth::iterateSuite);
    return iterate->iterateWorld(in, progressStart, progressEnd, src, area, refcon, kernel, dst);
}

template <class Depth>
KxErr renderWarp(RenderContext& ctx) {
    HostInput& in = *ctx.hostInput;
    const UtilityTable& utils = *in.utils;
    World& output = *ctx.outputWorld;
    World& input = *ctx.inputWorld;

    const PixelScale scale = computePixelScale(in);
    const WarpParams params = readWarpParams(&in);

    if (const KxErr err = utils.fillWorld(in.effectRef, nullptr, nullptr, &output)) {
        return err;
    }
    // The input lands where its origin puts it relative to the output's.
    const Rect srcRect = input.extentRect;
    // With an input origin of 10 and an output origin of 4, dx is 6, so the input's column 0 is
    // copied to output column 6.
    const int32_t dx = wrapSub(input.originX, output.originX);
    const int32_t dy = wrapSub(input.originY, output.originY);
    const Rect dstRect{wrapAdd(srcRect.left, dx), wrapAdd(srcRect.top, dy),
                       wrapAdd(srcRect.right, dx), wrapAdd(srcRect.bottom, dy)};
    if (const KxErr err = utils.copyWorldRect(in.effectRef, &input, &output, &srcRect, &dstRect)) {
        return err;
    }

    WarpContext warp{};
    if (!buildWarpContext(params, scale, output, input, ctx.smartRenderCall != nullptr, in,
                          warp)) {
        return 0; // the copy is the result
    }
    // Progress is counted in output rows: one unit for each row of the extent.
    const int32_t progressEnd = wrapSub(output.extentRect.bottom, output.extentRect.top);

    const auto* sampling = ctx.suites.getSuite<typename Depth::SamplingSuite>(Depth::samplingSuite);
    typename Depth::Kernel kernel = nullptr;
    if (ctx.highQuality) {
        kernel = &QualityWarpKernel<Depth>;
        // Must follow buildWarpContext, which resets both samplers. Taking the member through
        // Depth::sampler picks the same union member the kernel reads.
        warp.areaSample.*Depth::sampler = sampling->areaSample;
    } else {
        kernel = &FastWarpKernel<Depth>;
        warp.subpixelSample.*Depth::sampler = sampling->subpixelSample;
    }
    // No source world is passed: the kernels ignore their input pixel and sample through the
    // context's sampleBlock, which points at the input.
    return callIterate<Depth>(&in, 0, progressEnd, nullptr, &output.extentRect, &warp, kernel,
                              &output);
}

} // namespace

KxErr renderWarp8(RenderContext& ctx) { return renderWarp<Depth8>(ctx); }
KxErr renderWarp16(RenderContext& ctx) { return renderWarp<Depth16>(ctx); }
KxErr renderWarpFloat(RenderContext& ctx) { return renderWarp<DepthFloat>(ctx); }

} // namespace vresk
