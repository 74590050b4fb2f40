// The real effect module, loaded from its file the way the host loads it.
#include "TestSupport.h"

#include <gmock/gmock.h>

#ifdef VRESK_MODULE_PATH

using namespace simhost;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tests in here are compiled only when the build defines VRESK_MODULE_PATH; without it they do
// not exist, so they are not reported as skipped.
TEST(RealModule, RegistersAndAgreesWithItsPropertyList) {
    const Module m = Module::load(VRESK_MODULE_PATH);
    EXPECT_EQ(m.registration().displayName, "QN Vresk");
    EXPECT_EQ(m.registration().matchName, "QN Vresk");
    EXPECT_EQ(m.registration().category, "Distort");
    EXPECT_EQ(m.registration().entryName, "MainEntry");
    // Cast to unsigned so that both sides of the comparison have the same signedness.
    EXPECT_EQ(uint32_t(m.registration().kind), 0x65464B54u);
    EXPECT_EQ(m.registration().versionA, 13);
    EXPECT_EQ(m.registration().versionB, 28);
    EXPECT_EQ(m.propertyList().effectVersion, 0x000D0600u);
}

TEST(RealModule, AboutGlobalSetupAndParameters) {
    auto host = Host::open(VRESK_MODULE_PATH);
    // The text uses carriage returns between its lines. Only the beginning is compared, so what
    // follows the second line is free to change.
    EXPECT_THAT(host->about(), StartsWith("Halvorn 1.8.9\rQN Vresk, v1.10  (Win x64)\r"));
    EXPECT_EQ(host->globalInfo().effectVersion, 0x000D0600u);
    EXPECT_EQ(host->globalInfo().capabilityFlags, 0x02000040u);
    EXPECT_EQ(host->globalInfo().capabilityFlags2, 0x08001400u);
    // The host's copy of what the property list says equals what global setup said.
    EXPECT_EQ(host->module().propertyList().capabilityFlags, host->globalInfo().capabilityFlags);
    // The count includes the input layer at index 0, while definitions() holds just the four added
    // parameters. The two are therefore off by one: Radius is definitions()[3] but parameter 4.
    ASSERT_EQ(host->paramCount(), 5);
    ASSERT_EQ(host->definitions().size(), 4u);
    EXPECT_STREQ(host->definitions()[0].paramName, "From");
    EXPECT_STREQ(host->definitions()[1].paramName, "To");
    EXPECT_STREQ(host->definitions()[2].paramName, "Reach");
    EXPECT_STREQ(host->definitions()[3].paramName, "Radius");
    EXPECT_EQ(host->paramIndex("Radius"), 4);
}

TEST(RealModule, RendersPlainAndSmartWithBalancedBooks) {
    auto host = Host::open(VRESK_MODULE_PATH);
    Image layer(120, 90, Depth::Bits8);
    simtest::encodePositions(layer);
    // Runs 2 * 3 * 2 = 12 renders from one 8-bit layer and one host, so state left over from one
    // render would meet the next with other settings.
    for (const bool smart : {false, true})
        for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float})
            for (const int32_t quality : {0, 1}) {
                RenderSettings s;
                s.smart = smart;
                s.depth = depth;
                s.quality = quality;
                const RenderResult r = host->render(layer, s);
                // Checks that each render succeeds and yields an image of some width; the pixel
                // values themselves are not compared.
                EXPECT_TRUE(r.ok()) << r.describeProblems();
                EXPECT_TRUE(r.output.guardsIntact());
                EXPECT_GT(r.output.width(), 0);
            }
}

#endif
