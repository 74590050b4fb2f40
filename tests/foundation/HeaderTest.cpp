/*
 * Checks that the host's records have the same binary layout in C and C++, and that function table
 * entries sit at the expected pointer offsets.
 */
#include "kestrix/KestrixHost.h"

#include "HeaderLayout.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(HostInterface, CAndCxxAgreeOnTheLayout) {
    const std::vector<size_t> cxx = {KX_HEADER_LAYOUT};
    // Filled by the C side. The count is asserted before the spare element is dropped, so the
    // vectors are compared at equal length.
    std::vector<size_t> c(cxx.size() + 1);
    ASSERT_EQ(kxLayoutFromC(c.data(), c.size()), cxx.size());
    c.resize(cxx.size());
    EXPECT_EQ(c, cxx);
}

// Table positions are counted from 1 in the host's description.
TEST(HostInterface, UtilityEntriesSitAtTheirPositions) {
    // Offsets are counted in function pointers: with 8-byte pointers, copyWorldRect, the ninth
    // entry, must start at byte 64.
    constexpr size_t slot = sizeof(void (*)(void));
    EXPECT_EQ(offsetof(UtilityTable, copyWorldRect), 8 * slot);
    EXPECT_EQ(offsetof(UtilityTable, fillWorld), 9 * slot);
    EXPECT_EQ(offsetof(UtilityTable, arcTangent2), 27 * slot);
    EXPECT_EQ(offsetof(UtilityTable, sine), 38 * slot);
    EXPECT_EQ(offsetof(UtilityTable, squareRoot), 39 * slot);
    EXPECT_EQ(offsetof(UtilityTable, formatText), 41 * slot);
    EXPECT_EQ(offsetof(WorldSuite, getPixelFormat), 2 * slot);
    EXPECT_EQ(offsetof(SamplingSuite8, subpixelSample), 1 * slot);
    EXPECT_EQ(offsetof(SamplingSuite8, areaSample), 2 * slot);
    EXPECT_EQ(offsetof(SmartRenderCallbacks, checkoutOutput), 2 * slot);
    EXPECT_EQ(offsetof(SuiteBroker, releaseSuite), 1 * slot);
    EXPECT_EQ(offsetof(HostOutput, effectVersion), 0u);
}

} // namespace
