/*
 * Checks the numbers buildWarpContext derives from the points, reach, radius and host factors.
 * Each test fills a WarpSetting, whose defaults drag from (100, 100) to (200, 100) with reach 50
 * and radius 40. The WarpFixture constructor turns it into host structures and builds the context,
 * so the tests only read f.warps and f.ctx. Most comparisons are exact, because the inputs are
 * chosen so that the results are exact doubles or repeat the same division.
 */
#include "WarpFixture.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace vresk::test {
namespace {

TEST(WarpContext, NothingToWarp) {
    struct Case {
        const char* name;
        WarpSetting setting;
    };
    WarpSetting zeroReach;
    zeroReach.reach = 0.0;
    WarpSetting zeroRadius;
    zeroRadius.radius = 0.0;
    WarpSetting samePoints;
    samePoints.to = samePoints.from;
    WarpSetting tooShort; // 0.0009 square units of drag
    // The default reach of 50 halves the drag, so the points lie 0.0018 apart to leave 0.0009,
    // just under the 0.001 limit.
    tooShort.to = {100.0 + 0.0009 / 0.5, 100.0};
    const Case cases[] = {{"reach 0", zeroReach},
                          {"radius 0", zeroRadius},
                          {"from equals to", samePoints},
                          {"drag under 0.001", tooShort}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarpFixture f(c.setting);
        EXPECT_FALSE(f.warps);
    }
}

TEST(WarpContext, ZeroReachStopsBeforeTheSquareRoot) {
    WarpSetting setting;
    setting.reach = 0.0;
    WarpFixture f(setting);
    // The fixture has already built one context with a working function. Since f.in points at
    // f.utils, clearing the pointer here affects the direct calls below.
    f.utils.squareRoot = nullptr; // would crash if called
    const WarpParams params{0.0, 40.0, setting.from, setting.to};
    EXPECT_FALSE(buildWarpContext(params, f.scale, f.output, f.input, false, f.in, f.ctx));
    const WarpParams noRadius{50.0, 0.0, setting.from, setting.to};
    EXPECT_FALSE(buildWarpContext(noRadius, f.scale, f.output, f.input, false, f.in, f.ctx));
}

TEST(WarpContext, DragOfExactlyOneThousandthGoesOn) {
    // Reach 100 makes the shift exactly From - To, so the length is the double
    // 0.001 itself.
    WarpSetting setting;
    setting.reach = 100.0;
    setting.from = {0.001, 0.0};
    setting.to = {0.0, 0.0};
    WarpFixture f(setting);
    // These two checks guard the premise: if the shift or its squared root rounded to a
    // neighbouring double, the last line would no longer test the limit itself.
    ASSERT_EQ(f.ctx.shiftX, 0.001);
    ASSERT_EQ(std::sqrt(f.ctx.shiftX * f.ctx.shiftX), 0.001);
    EXPECT_TRUE(f.warps);
}

TEST(WarpContext, HorizontalDragAtFullResolution) {
    WarpFixture f(WarpSetting{});
    ASSERT_TRUE(f.warps);
    const WarpContext& c = f.ctx;
    // The shift points from the end point back towards From: (100 - 200) * 0.5 = -50, and the end
    // point is 100 - (-50) = 150.
    EXPECT_EQ(c.shiftX, -50.0);
    EXPECT_EQ(c.shiftY, 0.0);
    EXPECT_EQ(c.endX, 150.0);
    EXPECT_EQ(c.endY, 100.0);
    EXPECT_EQ(c.dirX, 1.0);
    EXPECT_EQ(c.dirY, 0.0);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(c.dirY)); // negated before dividing
    // Behind the end point the falloff stretches over the drag length plus the radius, 50 + 40.
    EXPECT_EQ(c.invBackLength, 1.0 / 90.0);
    EXPECT_EQ(c.invRadius, 0.025);
    EXPECT_EQ(c.shiftBufX, -50.0);
    EXPECT_EQ(c.shiftBufY, 0.0);
    EXPECT_EQ(c.invScaleX, 1.0);
    EXPECT_EQ(c.scaleY, 1.0);
    EXPECT_EQ(c.effectRef, f.in.effectRef);
    // In 16.16 fixed point 0x8000 is half a pixel, so the default box is one pixel wide and high
    // and its area is 0x10000, or 1.0.
    EXPECT_EQ(c.sampleBlock.xRadius, 0x8000);
    EXPECT_EQ(c.sampleBlock.yRadius, 0x8000);
    EXPECT_EQ(c.sampleBlock.area, 0x10000);
    EXPECT_EQ(c.sampleBlock.sourceWorld, &f.input);
    for (int32_t r : c.sampleBlock.reserved) {
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(c.subpixelSample.depth8, nullptr);
    EXPECT_EQ(c.areaSample.depth8, nullptr);
}

TEST(WarpContext, HalfResolutionKeepsSquareUnits) {
    WarpSetting setting;
    // Points arrive in buffer pixels; divided by the scale 0.5 they give the same drag in square
    // units as the default setting.
    setting.from = {50.0, 50.0};
    setting.to = {100.0, 50.0};
    setting.downsampleX = {1, 2};
    setting.downsampleY = {1, 2};
    WarpFixture f(setting);
    ASSERT_TRUE(f.warps);
    EXPECT_EQ(f.ctx.shiftX, -50.0);
    EXPECT_EQ(f.ctx.endX, 150.0);
    EXPECT_EQ(f.ctx.endY, 100.0);
    EXPECT_EQ(f.ctx.invRadius, 0.025); // radius is not scaled
    EXPECT_EQ(f.ctx.invBackLength, 1.0 / 90.0);
    // Only the buffer copy of the shift is scaled back: -50 * 0.5 = -25.
    EXPECT_EQ(f.ctx.shiftBufX, -25.0);
    EXPECT_EQ(f.ctx.scaleX, 0.5);
    EXPECT_EQ(f.ctx.invScaleY, 2.0);
}

TEST(WarpContext, FullReachEndsExactlyAtTo) {
    WarpSetting setting;
    setting.reach = 100.0;
    WarpFixture f(setting);
    ASSERT_TRUE(f.warps);
    EXPECT_EQ(f.ctx.shiftX, -100.0);
    EXPECT_EQ(f.ctx.endX, 200.0);
    EXPECT_EQ(f.ctx.endY, 100.0);
}

TEST(WarpContext, OriginsOnlyInASmartRender) {
    struct Case {
        const char* name;
        bool smart;
        int32_t outX, outY, inX, inY;
        int32_t expOutX, expOutY, expInX, expInY;
    };
    constexpr int32_t Min = std::numeric_limits<int32_t>::min();
    // The input offset is the negated origin in 16.16: -10 becomes 10 * 65536 = 655360. In the
    // last case -0x12345 is 0xFFFEDCBB in 32 bits, and the shift by 16 keeps only 0xDCBB0000.
    const Case cases[] = {
        {"smart", true, 7, -3, -10, 5, 7, -3, 655360, -327680},
        {"plain ignores origins", false, 7, -3, -10, 5, 0, 0, 0, 0},
        // -INT32_MIN and the shift wrap in 32 bits instead of being undefined.
        {"smart, extreme origins", true, Min, 0, Min, 0x8000, Min, 0, 0, Min},
        {"smart, shift drops high bits", true, 0, 0, 0x12345, -0x10001, 0, 0,
         static_cast<int32_t>(0xDCBB0000u), 0x00010000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarpSetting setting;
        setting.smartRender = c.smart;
        setting.outOriginX = c.outX;
        setting.outOriginY = c.outY;
        setting.inOriginX = c.inX;
        setting.inOriginY = c.inY;
        WarpFixture f(setting);
        ASSERT_TRUE(f.warps);
        EXPECT_EQ(f.ctx.outOriginX, c.expOutX);
        EXPECT_EQ(f.ctx.outOriginY, c.expOutY);
        EXPECT_EQ(f.ctx.inOffsetXFixed, c.expInX);
        EXPECT_EQ(f.ctx.inOffsetYFixed, c.expInY);
    }
}

// A negative reach puts the end point on the far side of From: the shift is -100 * -0.5 = 50 and
// the end 100 - 50 = 50. The length stays positive, so only the radius lowers the back length, to
// 10.
TEST(WarpContext, NegativeReachAndRadiusAreUsedAsTheyCome) {
    WarpSetting setting;
    setting.reach = -50.0;
    setting.radius = -40.0;
    WarpFixture f(setting);
    ASSERT_TRUE(f.warps);
    EXPECT_EQ(f.ctx.endX, 50.0);
    EXPECT_EQ(f.ctx.shiftX, 50.0);
    EXPECT_EQ(f.ctx.dirX, -1.0);
    EXPECT_EQ(f.ctx.invRadius, -0.025);
    EXPECT_EQ(f.ctx.invBackLength, 1.0 / (50.0 - 40.0));
}

} // namespace
} // namespace vresk::test
