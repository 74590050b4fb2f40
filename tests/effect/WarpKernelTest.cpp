/*
 * Checks the per-pixel half of the warp: falloff, weight, sample position, and the fast and
 * quality kernels that combine them. The fixture builds a context and puts a recording sampler in
 * the host's place, so the tests compare the positions and blocks a kernel asks for, not pixel
 * colours. Helpers such as truncToInt32 and boxArea are also called directly, with values at the
 * edges of their ranges. Kernel cases mostly run at all three depths, which must make identical
 * requests.
 */
#include "WarpFixture.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace vresk::test {
namespace {

constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();

// From (100, 100) to (200, 100), Reach 50, Radius 40 unless changed.
WarpSetting halfResolution() {
    WarpSetting s;
    // Points are given in buffer pixels, so halving them along with the resolution keeps the drag
    // the same in square units.
    s.from = {50.0, 50.0};
    s.to = {100.0, 50.0};
    s.downsampleX = {1, 2};
    s.downsampleY = {1, 2};
    return s;
}

// Output pixel 140 plus origin 10 lands on the end point 150. The input origin -5 then adds 5
// pixels to the sample position, which makes it 105 instead of 100.
WarpSetting smartShifted() {
    WarpSetting s;
    s.smartRender = true;
    s.outOriginX = 10;
    s.inOriginX = -5;
    return s;
}

WarpSetting diagonal() {
    WarpSetting s;
    s.to = {200.0, 200.0};
    return s;
}

// The shift is 100 units and the radius only 1, so stepping to a neighbour can change the weight
// from about 1 to 0 and move the sample by about 100 pixels, past the 64 pixel cap.
WarpSetting clampSetting() {
    WarpSetting s;
    s.to = {300.0, 100.0};
    s.radius = 1.0;
    return s;
}

TEST(SmoothFalloff, EndsAndOperandOrder) {
    struct Case {
        double t;
        double expected;
    };
    // The inputs outside 0 to 1 must give exactly 0 or 1. The last two expected values are written
    // as (3 - 2t) * (t * t), because another grouping could round differently and fail the exact
    // comparison.
    const Case cases[] = {
        {-1.0, 0.0}, {-0.0, 0.0}, {0.0, 0.0}, {1.0, 1.0}, {7.5, 1.0}, {0.5, 0.5},
        {0.025, (3.0 - 0.05) * (0.025 * 0.025)}, {0.975, (3.0 - 1.95) * (0.975 * 0.975)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(smoothFalloff(c.t), c.expected);
    }
}

TEST(WarpWeight, PixelAndNeighbourWeights) {
    struct Case {
        int32_t x, y;
        double w0, w1, w2;
    };
    // The right neighbour is one square unit further along, the lower one a unit
    // to the side; w1 and w2 carry rounding, so they are compared closely.
    const Case cases[] = {
        {150, 100, 1.0, 0.99815625, 0.99815625},
        {170, 100, 0.5, 0.46253125, 0.499078125},
        {150, 120, 0.5, 0.499078125, 0.46253125},
        {190, 100, 0.0, 0.0, 0.0},
        {150, 140, 0.0, 0.0, 0.0},
    };
    WarpFixture f(WarpSetting{});
    ASSERT_TRUE(f.warps);
    // For pixel (170, 100) the distance ahead is 20 of 40, so t = 0.5 and the weight is 0.5. Its
    // right neighbour has t = 0.525, a falloff of 1.95 * 0.275625 = 0.53746875 and a weight of
    // 0.46253125.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pixel " << c.x << "," << c.y);
        const PixelPlace p = placePixel(f.ctx, c.x, c.y);
        EXPECT_EQ(pixelWeight(f.ctx, p), c.w0);
        // A step of one unit in x changes across by dirY and along by dirX; a step in y changes
        // them by -dirX and dirY. The neighbours therefore need no placement of their own.
        EXPECT_NEAR(warpWeight(f.ctx, p.across + f.ctx.dirY, p.along + f.ctx.dirX), c.w1, 1e-12);
        EXPECT_NEAR(warpWeight(f.ctx, p.across - f.ctx.dirX, p.along + f.ctx.dirY), c.w2, 1e-12);
    }
}

TEST(WarpWeight, ZeroAlongCountsAsAhead) {
    WarpContext ctx{};
    ctx.invRadius = 0.025;
    // Behind the end point, any distance gives weight 0 here (and -0.0 a NaN).
    ctx.invBackLength = std::numeric_limits<double>::infinity();
    // Negative zero compares equal to zero, so it takes the forward branch and the infinite factor
    // is not used.
    EXPECT_EQ(warpWeight(ctx, 0.0, -0.0), 1.0);
    EXPECT_EQ(warpWeight(ctx, 0.0, 0.0), 1.0);
    EXPECT_EQ(warpWeight(ctx, 0.0, -1e-300), 0.0);
}

struct FastCase {
    const char* name;
    WarpSetting setting;
    int32_t x, y;
    std::optional<FixedPosition> expected; // none: the pixel is not sampled
};

TEST(FastWarpKernel, SamplePositions) {
    const WarpSetting base;
    // The expected values are pixels times 65536. At 20 ahead the weight is 0.5, so x is 170 - 25
    // = 145, or 9502720. At 45 behind, 45 / 90 also gives 0.5, so x is 105 - 25 = 80. Distances of
    // exactly the falloff length give weight 0 and no call.
    const FastCase cases[] = {
        {"end point shows From", base, 150, 100, FixedPosition{6553600, 6553600}},
        {"20 ahead", base, 170, 100, FixedPosition{9502720, 6553600}},
        {"45 behind", base, 105, 100, FixedPosition{5242880, 6553600}},
        {"20 to the side", base, 150, 120, FixedPosition{8192000, 7864320}},
        {"exactly Radius ahead", base, 190, 100, std::nullopt},
        {"exactly length plus Radius behind", base, 60, 100, std::nullopt},
        {"exactly Radius to the side", base, 150, 140, std::nullopt},
        {"far away", base, 0, 0, std::nullopt},
        {"half resolution end point", halfResolution(), 75, 50, FixedPosition{3276800, 3276800}},
        {"smart render origins", smartShifted(), 140, 100, FixedPosition{6881280, 6553600}},
    };
    for (const FastCase& c : cases) {
        SCOPED_TRACE(c.name);
        WarpFixture f(c.setting);
        ASSERT_TRUE(f.warps);
        const SampleCall* call = f.oneSampleAt(false, c.x, c.y, c.expected.has_value());
        // Null is expected for an unsampled pixel; for a sampled one, oneSampleAt has already
        // reported the wrong count.
        if (!call) continue;
        EXPECT_EQ(call->x, c.expected->x);
        EXPECT_EQ(call->y, c.expected->y);
    }
}

TEST(FastWarpKernel, PassesTheSharedBlockAndTheSamplersResult) {
    WarpFixture f(WarpSetting{});
    // An arbitrary non-zero code shows that the kernel returns the sampler's result unchanged.
    f.recorder.result = 37;
    EXPECT_EQ(f.fast<Depth16>(150, 100), 37);
    ASSERT_EQ(f.recorder.calls.size(), 1u);
    const SampleCall& call = f.recorder.calls[0];
    EXPECT_EQ(call.blockAt, &f.ctx.sampleBlock);
    // Only the addresses are compared; the pixel itself lived in runKernel and is gone by now.
    EXPECT_EQ(call.outPixel, f.lastPixel);
    EXPECT_EQ(call.block.sourceWorld, &f.input);
    // Outside the falloff the host is not asked and its code never seen.
    EXPECT_EQ(f.fast<Depth16>(190, 100), 0);
    EXPECT_EQ(f.recorder.calls.size(), 1u);
}

TEST(FastWarpKernel, JustInsideTheFrontEdgeSamplesNearTheBufferPosition) {
    WarpFixture f(WarpSetting{});
    const std::vector<SampleCall> calls = f.sampleAllDepths(false, 189, 100);
    ASSERT_EQ(calls.size(), 1u);
    // w0 about 0.00184375: 189 - 50 * w0 pixels.
    EXPECT_LT(calls[0].x, 189 * 65536);
    // The shift here is only about 0.092 pixel. One fixed-point unit of tolerance covers the
    // truncation.
    EXPECT_NEAR(calls[0].x, (189.0 - 50.0 * 0.00184375) * 65536.0, 1.0);
}

TEST(SamplePosition, TruncatesTowardZeroAndSaturates) {
    struct Case {
        const char* name;
        double px;
        int32_t inOffsetXFixed;
        KxFixed expected;
    };
    // -0.3 * 65536 is -19660.8, which must become -19660; rounding down would give -19661. Far to
    // the right the scaled value saturates at the smallest int32, and subtracting that from 0
    // wraps back to the same number.
    const Case cases[] = {
        {"-0.3 pixel", -0.3, 0, -19660},
        {"+0.3 pixel", 0.3, 0, 19660},
        {"-0.3 pixel, offset", -0.3, 65536, 65536 - 19660},
        {"last in-range position", 32767.0, 0, 32767 * 65536},
        // Tx saturates; the subtraction then wraps in 32 bits.
        {"far right", 1.0e12, 0, Int32Min},
        {"far left", -1.0e12, 0, -Int32Max},
        {"far left, offset", -1.0e12, -65536, static_cast<int32_t>(0x7FFF0001u)},
        {"infinity", std::numeric_limits<double>::infinity(), 0, Int32Min},
        {"NaN reads as 0", std::numeric_limits<double>::quiet_NaN(), 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarpContext ctx{};
        ctx.inOffsetXFixed = c.inOffsetXFixed;
        // With weight 0 and an otherwise zeroed context no shift is added, so x depends on px and
        // the offset alone.
        const PixelPlace place{c.px, 0.0, 0.0, 0.0};
        EXPECT_EQ(samplePosition(ctx, place, 0.0).x, c.expected);
        EXPECT_EQ(samplePosition(ctx, place, 0.0).y, 0);
    }
}

TEST(TruncToInt32, InRangeTruncatesOutOfRangeSaturates) {
    struct Case {
        double value;
        int32_t expected;
    };
    // Converting an out-of-range double or a NaN to int is undefined in C++, so these inputs need
    // defined results. Values such as 2147483647.9 are still in range, because truncation comes
    // first.
    const Case cases[] = {
        {0.0, 0}, {-0.0, 0}, {0.999, 0}, {-0.999, 0}, {1.5, 1}, {-1.5, -1},
        {2147483646.9, 2147483646}, {2147483647.0, Int32Max}, {2147483647.9, Int32Max},
        {2147483648.0, Int32Max}, {1e300, Int32Max},
        {-2147483647.9, -2147483647}, {-2147483648.0, Int32Min}, {-2147483648.9, Int32Min},
        {-2147483649.0, Int32Min}, {-1e300, Int32Min},
        {std::numeric_limits<double>::infinity(), Int32Max},
        {-std::numeric_limits<double>::infinity(), Int32Min},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(truncToInt32(c.value), c.expected);
    }
}

TEST(WrappingArithmetic, TwoComplementResults) {
    // Plain signed overflow is undefined in C++, so these helpers must give the wrapped value
    // themselves. For 0x8000, -32768 * 65536 is exactly the smallest int32.
    EXPECT_EQ(wrapAdd(Int32Max, 1), Int32Min);
    EXPECT_EQ(wrapSub(Int32Min, 1), Int32Max);
    EXPECT_EQ(wrapSub(0, Int32Min), Int32Min);
    EXPECT_EQ(wrapNegateToFixed(-10), 655360);
    EXPECT_EQ(wrapNegateToFixed(Int32Min), 0);
    EXPECT_EQ(wrapNegateToFixed(0x8000), Int32Min);
}

TEST(FastWarpKernel, PixelPositionWrapsInsteadOfOverflowing) {
    WarpSetting setting;
    setting.smartRender = true;
    setting.outOriginX = Int32Max;
    WarpFixture f(setting);
    const PixelPlace place = placePixel(f.ctx, 1, 0);
    // The origin is added in 32 bits before the conversion to double; adding in double would give
    // +2147483648 instead.
    EXPECT_EQ(place.px, static_cast<double>(Int32Min));
}

struct QualityCase {
    const char* name;
    WarpSetting setting;
    int32_t x, y;
    bool sampled;
    SampleBox box;
    std::optional<FixedPosition> position;
};

TEST(QualityWarpKernel, BoxesAndPositions) {
    const WarpSetting base;
    // At the end point the weight drops by 0.00184375 to a neighbour, which moves the sample 50 *
    // 0.00184375 = 0.0921875 pixel. In fixed point that is 6041.6, plus half a pixel 32768,
    // truncated to 38809. The area is 38809 * 0x8000 >> 16 = 19404, times 4 = 77616. At half
    // resolution the movement is halved before the half pixel is added.
    const QualityCase cases[] = {
        {"end point", base, 150, 100, true, {38809, 0x8000, 77616},
         FixedPosition{6553600, 6553600}},
        {"20 ahead", base, 170, 100, true, {155545, 0x8000, 311088},
         FixedPosition{9502720, 6553600}},
        {"20 to the side, no y shift", base, 150, 120, true, {155545, 0x8000, 311088},
         FixedPosition{8192000, 7864320}},
        {"half resolution", halfResolution(), 85, 50, true, {94156, 0x8000, 188312},
         FixedPosition{4751360, 3276800}},
        {"diagonal drag", diagonal(), 165, 165, true, {120414, 120414, 884980}, std::nullopt},
        {"clamp at 64 pixels", clampSetting(), 199, 100, true, {0x408000, 0x8000, 0x810000},
         std::nullopt},
        {"both neighbours outside keeps the block", clampSetting(), 200, 100, true,
         {0x8000, 0x8000, 0x10000}, FixedPosition{100 * 65536, 100 * 65536}},
        {"exactly Radius ahead", base, 190, 100, false, {}, std::nullopt},
        {"exactly length plus Radius behind", base, 60, 100, false, {}, std::nullopt},
        {"exactly Radius to the side", base, 150, 140, false, {}, std::nullopt},
    };
    for (const QualityCase& c : cases) {
        SCOPED_TRACE(c.name);
        WarpFixture f(c.setting);
        ASSERT_TRUE(f.warps);
        const SampleCall* call = f.oneSampleAt(true, c.x, c.y, c.sampled);
        if (!call) continue;
        const SampleBlock& b = call->block;
        EXPECT_EQ(b.xRadius, c.box.xRadius);
        EXPECT_EQ(b.yRadius, c.box.yRadius);
        EXPECT_EQ(b.area, c.box.area);
        EXPECT_EQ(b.sourceWorld, &f.input);
        // Cases without a position check the box only.
        if (c.position) {
            EXPECT_EQ(call->x, c.position->x);
            EXPECT_EQ(call->y, c.position->y);
        }
    }
}

TEST(QualityWarpKernel, SamplesAPrivateCopyAndLeavesTheContextBlock) {
    WarpFixture f(WarpSetting{});
    f.ctx.sampleBlock.reserved[2] = 99; // other fields reach the host as set
    const SampleBlock before = f.ctx.sampleBlock;
    f.recorder.result = 12;
    EXPECT_EQ(f.quality<DepthFloat>(170, 100), 12);
    ASSERT_EQ(f.recorder.calls.size(), 1u);
    // The radii differ from pixel to pixel while the context is shared, so the kernel must change
    // a copy. The recorder stored the block's contents at the time of the call, so they can be
    // read here without following blockAt.
    EXPECT_NE(f.recorder.calls[0].blockAt, &f.ctx.sampleBlock);
    EXPECT_EQ(f.recorder.calls[0].block.reserved[2], 99);
    EXPECT_EQ(f.recorder.calls[0].outPixel, f.lastPixel);
    EXPECT_EQ(std::memcmp(&before, &f.ctx.sampleBlock, sizeof before), 0);
}

TEST(BoxArea, FourTimesTheRadii) {
    EXPECT_EQ(boxArea(0x10000, 0x10000), 0x40000);
    EXPECT_EQ(boxArea(0x18000, 0x8000), 0x30000);
    EXPECT_EQ(boxArea(0x8000, 0x8000), 0x10000);
    // A radius of 64.5 is the largest the 64 pixel cap allows: 4 * 64.5 * 64.5 = 16641, which
    // still fits in 16.16. The raw product of the radii does not fit in 32 bits and needs a wider
    // type.
    EXPECT_EQ(boxArea(0x408000, 0x408000), 0x41010000);
}

TEST(QualityWarpKernel, SameWeightAndPositionAsTheFastKernel) {
    // A diagonal drag gives both axes a shift, so a mix-up between x and y would show.
    WarpFixture f(diagonal());
    for (int32_t y = 90; y < 230; y += 7) {
        for (int32_t x = 90; x < 230; x += 7) {
            const std::vector<SampleCall> fast = f.sampleAllDepths(false, x, y);
            const std::vector<SampleCall> hq = f.sampleAllDepths(true, x, y);
            // Both kernels must also skip the same pixels, so the counts are compared before any
            // position is read.
            ASSERT_EQ(fast.size(), hq.size());
            if (!fast.empty()) {
                EXPECT_EQ(fast[0].x, hq[0].x);
                EXPECT_EQ(fast[0].y, hq[0].y);
            }
        }
    }
}

} // namespace
} // namespace vresk::test
