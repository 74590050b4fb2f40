// What distinguishes the three pixel depths: the pixel type and the suites that
// serve it. Everything else in the render pass and the kernels is shared.
#pragma once

#include "host/SuiteCache.h"
#include "kestrix/KestrixHost.h"
#include "warp/WarpContext.h"

namespace vresk {

// One depth: its pixel, its suites and kernel, its format and the sampler slot
// its kernels call.
template <class P, class Sampling, class Iterate, class K, PixelFormat Format, SuiteId SamplingId,
          SuiteId IterateId, auto Sampler>
struct DepthTraits {
    using Pixel = P;
    using SamplingSuite = Sampling;
    using IterateSuite = Iterate;
    using Kernel = K;
    static constexpr PixelFormat format = Format;
    static constexpr SuiteId samplingSuite = SamplingId;
    static constexpr SuiteId iterateSuite = IterateId;
    static constexpr auto sampler = Sampler;
};

using Depth8 = DepthTraits<Pixel8, SamplingSuite8, IterateSuite8, IterateKernel8, FormatArgb8, SuiteId::Sampling8,
                           SuiteId::Iterate8, &SamplerFn::depth8>;
using Depth16 = DepthTraits<Pixel16, SamplingSuite16, IterateSuite16, IterateKernel16, FormatArgb16,
                            SuiteId::Sampling16, SuiteId::Iterate16, &SamplerFn::depth16>;
using DepthFloat = DepthTraits<PixelFloat, SamplingSuiteFloat, IterateSuiteFloat, IterateKernelFloat, FormatArgbFloat,
                               SuiteId::SamplingFloat, SuiteId::IterateFloat, &SamplerFn::depthFloat>;

} // namespace vresk
