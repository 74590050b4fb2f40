// What distinguishes the three pixel depths: the pixel type and the suites that
// serve it. Everything else in the render pass and the kernels is shared.
#pragma once

#include "host/SuiteCache.h"
#include "kestrix/KestrixHost.h"
#include "warp/WarpContext.h"

namespace vresk {

struct Depth8 {
    using Pixel = Pixel8;
    using SamplingSuite = SamplingSuite8;
    using IterateSuite = IterateSuite8;
    using Kernel = IterateKernel8;
    static constexpr PixelFormat format = FormatArgb8;
    static constexpr SuiteId samplingSuite = SuiteId::Sampling8;
    static constexpr SuiteId iterateSuite = SuiteId::Iterate8;
    static constexpr auto sampler = &SamplerFn::depth8;
};

struct Depth16 {
    using Pixel = Pixel16;
    using SamplingSuite = SamplingSuite16;
    using IterateSuite = IterateSuite16;
    using Kernel = IterateKernel16;
    static constexpr PixelFormat format = FormatArgb16;
    static constexpr SuiteId samplingSuite = SuiteId::Sampling16;
    static constexpr SuiteId iterateSuite = SuiteId::Iterate16;
    static constexpr auto sampler = &SamplerFn::depth16;
};

struct DepthFloat {
    using Pixel = PixelFloat;
    using SamplingSuite = SamplingSuiteFloat;
    using IterateSuite = IterateSuiteFloat;
    using Kernel = IterateKernelFloat;
    static constexpr PixelFormat format = FormatArgbFloat;
    static constexpr SuiteId samplingSuite = SuiteId::SamplingFloat;
    static constexpr SuiteId iterateSuite = SuiteId::IterateFloat;
    static constexpr auto sampler = &SamplerFn::depthFloat;
};

} // namespace vresk
