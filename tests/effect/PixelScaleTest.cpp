/*
 * Checks computePixelScale, which turns the host's downsample and pixel aspect ratios into the
 * horizontal and vertical scales and their inverses. Each test fills only those three ratios of a
 * HostInput and compares doubles exactly, so a reordered formula that rounds differently can fail.
 */
#include "warp/PixelScale.h"

#include <gtest/gtest.h>

namespace vresk {
namespace {

struct ScaleCase {
    const char* name;
    Ratio downsampleX;
    Ratio downsampleY;
    Ratio aspect;
    PixelScale expected; // invAspect, invScaleX, invScaleY, scaleX, scaleY
};

// Exact comparisons: the operand order is part of the result.
TEST(PixelScale, FieldsFollowTheHostFactorsExactly) {
    // Aspect acts on the horizontal scale only: 2/1 inverts to 0.5, so scaleX is 0.5 and invScaleX
    // 2, while both vertical fields stay 1.
    const ScaleCase cases[] = {
        {"full resolution", {1, 1}, {1, 1}, {1, 1}, {1.0, 1.0, 1.0, 1.0, 1.0}},
        {"half resolution", {1, 2}, {1, 2}, {1, 1}, {1.0, 2.0, 2.0, 0.5, 0.5}},
        {"aspect 2/1", {1, 1}, {1, 1}, {2, 1}, {0.5, 2.0, 1.0, 0.5, 1.0}},
        {"half, aspect 10/11", {1, 2}, {1, 2}, {10, 11},
         {1.1, 1.0 / ((1.0 * 1.1) / 2.0), 2.0, (1.0 * 1.1) / 2.0, 0.5}},
        {"quarter horizontal", {1, 4}, {1, 1}, {1, 1}, {1.0, 4.0, 1.0, 0.25, 1.0}},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostInput in{};
        in.downsampleX = c.downsampleX;
        in.downsampleY = c.downsampleY;
        in.pixelAspectRatio = c.aspect;
        const PixelScale s = computePixelScale(in);
        EXPECT_EQ(s.invAspect, c.expected.invAspect);
        EXPECT_EQ(s.invScaleX, c.expected.invScaleX);
        EXPECT_EQ(s.invScaleY, c.expected.invScaleY);
        EXPECT_EQ(s.scaleX, c.expected.scaleX);
        EXPECT_EQ(s.scaleY, c.expected.scaleY);
    }
}

TEST(PixelScale, TenElevenAspectMultipliesBeforeDividing) {
    HostInput in{};
    in.downsampleX = {1, 2};
    in.downsampleY = {1, 2};
    in.pixelAspectRatio = {10, 11};
    const PixelScale s = computePixelScale(in);
    // The inverse aspect is 11/10, so scaleX is 1 * 1.1 / 2 = 0.55.
    EXPECT_EQ(s.scaleX, 0.55);
    EXPECT_EQ(s.invScaleX, 1.8181818181818181);
}

TEST(PixelScale, LargeDenominatorsAreUnsigned) {
    HostInput in{};
    // Read as signed, 0x80000000 would be negative and flip the sign of scaleX, and 0xFFFFFFFF
    // would be -1, making scaleY 1.
    in.downsampleX = {1, 0x80000000u};
    in.downsampleY = {-1, 0xFFFFFFFFu};
    in.pixelAspectRatio = {1, 1};
    const PixelScale s = computePixelScale(in);
    EXPECT_EQ(s.scaleX, 1.0 / 2147483648.0);
    EXPECT_EQ(s.scaleY, -1.0 / 4294967295.0); // the sign comes from the numerator only
}

} // namespace
} // namespace vresk
