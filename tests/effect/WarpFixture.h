// A warp context built by the effect's own code from a parameter setting, and a
// sampler that records what the kernels ask the host for.
#pragma once

#include "warp/PixelScale.h"
#include "warp/PixelTraits.h"
#include "warp/WarpContext.h"
#include "warp/WarpKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace vresk::test {

struct SampleCall {
    KxFixed x;
    KxFixed y;
    SampleBlock block;
    const void* outPixel;
    const SampleBlock* blockAt; // where the block was handed over (not compared)

    bool operator==(const SampleCall& other) const {
        return x == other.x && y == other.y && outPixel == other.outPixel &&
               std::memcmp(&block, &other.block, sizeof block) == 0;
    }
};

// Reached through the effect handle, which the kernels pass to the sampler first.
struct SampleRecorder {
    std::vector<SampleCall> calls;
    KxErr result = 0;
};

template <typename Pixel>
KxErr recordSample(KxEffectRef effectRef, KxFixed x, KxFixed y, const SampleBlock* block,
                   Pixel* out) {
    auto* recorder = reinterpret_cast<SampleRecorder*>(effectRef);
    recorder->calls.push_back(SampleCall{x, y, *block, out, block});
    return recorder->result;
}

inline double hostSquareRoot(double value) { return std::sqrt(value); }

// Points and sliders as the host would hand them over (buffer pixels at the
// current downsample, percent, square units).
struct WarpSetting {
    PointValue from{100.0, 100.0};
    PointValue to{200.0, 100.0};
    double reach = 50.0;
    double radius = 40.0;
    Ratio downsampleX{1, 1};
    Ratio downsampleY{1, 1};
    Ratio pixelAspect{1, 1};
    bool smartRender = false;
    int32_t outOriginX = 0;
    int32_t outOriginY = 0;
    int32_t inOriginX = 0;
    int32_t inOriginY = 0;
};

class WarpFixture {
public:
    explicit WarpFixture(const WarpSetting& setting) {
        utils.squareRoot = &hostSquareRoot;
        in.utils = &utils;
        in.effectRef = reinterpret_cast<KxEffectRef>(&recorder);
        in.downsampleX = setting.downsampleX;
        in.downsampleY = setting.downsampleY;
        in.pixelAspectRatio = setting.pixelAspect;
        output.originX = setting.outOriginX;
        output.originY = setting.outOriginY;
        input.originX = setting.inOriginX;
        input.originY = setting.inOriginY;
        scale = computePixelScale(in);
        const WarpParams params{setting.reach, setting.radius, setting.from, setting.to};
        warps = buildWarpContext(params, scale, output, input, setting.smartRender, in, ctx);
    }
    WarpFixture(const WarpFixture&) = delete;
    WarpFixture& operator=(const WarpFixture&) = delete;

    // Runs one kernel of one depth on a pixel, its sampler recorded; returns
    // the kernel's result.
    template <class Depth>
    KxErr fast(int32_t x, int32_t y) {
        return runKernel<Depth>(ctx.subpixelSample, &FastWarpKernel<Depth>, x, y);
    }

    template <class Depth>
    KxErr quality(int32_t x, int32_t y) {
        return runKernel<Depth>(ctx.areaSample, &QualityWarpKernel<Depth>, x, y);
    }

    template <class Depth, class Kernel>
    KxErr runKernel(SamplerFn& sampler, Kernel kernel, int32_t x, int32_t y) {
        sampler.*Depth::sampler = &recordSample<typename Depth::Pixel>;
        typename Depth::Pixel pixel{};
        lastPixel = &pixel;
        return kernel(&ctx, x, y, nullptr, &pixel);
    }

    // Runs a kernel at all three depths, checks they ask the same, and returns
    // the calls of one of them (empty when the pixel is not sampled).
    std::vector<SampleCall> sampleAllDepths(bool highQuality, int32_t x, int32_t y) {
        std::vector<SampleCall> perDepth[3];
        const auto run = [&](auto result, int depth) {
            EXPECT_EQ(result, 0);
            for (SampleCall& call : recorder.calls) {
                call.outPixel = nullptr; // the pixel lives on the kernel runner's stack
            }
            perDepth[depth] = recorder.calls;
            recorder.calls.clear();
        };
        run(highQuality ? quality<Depth8>(x, y) : fast<Depth8>(x, y), 0);
        run(highQuality ? quality<Depth16>(x, y) : fast<Depth16>(x, y), 1);
        run(highQuality ? quality<DepthFloat>(x, y) : fast<DepthFloat>(x, y), 2);
        EXPECT_EQ(perDepth[0], perDepth[1]);
        EXPECT_EQ(perDepth[0], perDepth[2]);
        return perDepth[0];
    }

    // The one sampler call every depth makes at (x, y), kept in `calls`; null
    // where the pixel is not `sampled` (and no call was made) or the count is off.
    const SampleCall* oneSampleAt(bool highQuality, int32_t x, int32_t y, bool sampled) {
        calls = sampleAllDepths(highQuality, x, y);
        if (!sampled) {
            EXPECT_TRUE(calls.empty());
            return nullptr;
        }
        EXPECT_EQ(calls.size(), 1u);
        return calls.size() == 1 ? &calls[0] : nullptr;
    }
    std::vector<SampleCall> calls;

    UtilityTable utils{};
    HostInput in{};
    World input{};
    World output{};
    PixelScale scale{};
    WarpContext ctx{};
    bool warps = false;
    SampleRecorder recorder;
    const void* lastPixel = nullptr;
};

} // namespace vresk::test
