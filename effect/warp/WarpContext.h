// The per-render description of the warp that both kernels read for every pixel.
#pragma once

#include "kestrix/KestrixHost.h"
#include "params/Params.h"
#include "warp/PixelScale.h"

#include <cstdint>

namespace vresk {

// A host sampler of one depth. Only the member of the render's own depth is ever
// set, and only that member is read (by the kernels of the same depth).
union SamplerFn {
    decltype(SamplingSuite8::subpixelSample) depth8;
    decltype(SamplingSuite16::subpixelSample) depth16;
    decltype(SamplingSuiteFloat::subpixelSample) depthFloat;
};

// Filled once by the render pass, read-only while the host iterates. Geometry is
// in full-resolution square units unless a field says buffer pixels.
struct WarpContext {
    double endX;          // end point E
    double endY;
    double shiftX;        // S = From - E
    double shiftY;
    double dirY;          // unit drag direction -S/|S|; y stored first
    double dirX;
    double invBackLength; // 1 / (drag length + radius), behind the end point
    double invRadius;     // 1 / radius, across the drag and ahead of E
    double shiftBufX;     // S in buffer pixels
    double shiftBufY;
    double invScaleX;
    double invScaleY;
    double scaleX;
    double scaleY;
    int32_t outOriginX;     // layer position of output column 0 (smart render)
    int32_t outOriginY;
    int32_t inOffsetXFixed; // -input originX in 16.16 (smart render)
    int32_t inOffsetYFixed;
    // Output pixels outside [rejectX, rejectX + rejectWidth] x [rejectY, rejectY
    // + rejectHeight] (unsigned differences) have no weight; see RejectionRegion.h.
    int32_t rejectX;
    int32_t rejectY;
    uint32_t rejectWidth;
    uint32_t rejectHeight;
    KxEffectRef effectRef;
    SampleBlock sampleBlock; // shared by every fast-kernel call, never changed
    SamplerFn subpixelSample;
    SamplerFn areaSample;
};

// Fills every field but the two samplers. Returns false when there is nothing
// to warp (zero Reach, zero radius, or a drag shorter than 0.001 square units);
// that is not a failure. Its only host call is the square-root utility.
[[nodiscard]] bool buildWarpContext(const WarpParams& params, const PixelScale& scale,
                                    const World& output, const World& input,
                                    bool smartRender, const HostInput& in, WarpContext& ctx);

} // namespace vresk
