// What the effect asks of the host, call by call, for each command.
#include "RenderFixture.h"

namespace vresk::render {
namespace {

using simhost::CallLog;
using simhost::CallRecord;

// Keeps one command's records in log order, so that tests can compare calls by index. Sampler
// calls are dropped because their number depends on the pixels the warp reaches, not on a fixed
// sequence.
std::vector<CallRecord> ofCommand(const CallLog& log, int32_t command) {
    std::vector<CallRecord> out;
    for (const CallRecord& r : log.records()) {
        if (r.command == command && r.operation != "subpixelSample" &&
            r.operation != "areaSample" && r.operation != "MainEntry") {
            out.push_back(r);
        }
    }
    return out;
}

// The log holds string arguments inside double quotes and numbers bare, so an expected name needs
// the quotes to compare equal.
std::string quoted(const std::string& s) { return '"' + s + '"'; }

TEST(ParameterSetup, AddsFourDefinitionsInOrder) {
    CallLog log;
    simhost::HostOptions options;
    options.log = &log;
    // Parameter setup runs while the host opens the module, so the log must be in the options
    // before this call; afterwards it already holds the addParam records.
    auto host = simhost::Host::open(VRESK_MODULE_FILE, options);
    const std::vector<CallRecord> calls = ofCommand(log, CmdParamsSetup);
    const char* names[] = {"From", "To", "Reach", "Radius"};
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].operation, "addParam");
        EXPECT_EQ(*calls[i].arg("index"), "-1");
        EXPECT_EQ(*calls[i].arg("name"), quoted(names[i]));
        EXPECT_EQ(calls[i].result, "0");
    }
    // Four were added but the count is 5: the added ones take indices 1 to 4, and index 0 is the
    // one the smart pre-render passes to checkoutLayer.
    EXPECT_EQ(host->paramCount(), 5);
    EXPECT_EQ(host->paramIndex("Radius"), 4);
    // The host took the defaults: the drag of an untouched effect.
    EXPECT_EQ(host->param(1).at(0).x, 50.0);
    EXPECT_EQ(host->param(2).at(0).y, 25.0);
    EXPECT_EQ(host->param(3).at(0).x, 100.0);
    EXPECT_EQ(host->param(4).at(0).x, 80.0);
}

// What the log must show for one depth. The format is decimal text because arguments are recorded
// as strings.
struct DepthNames {
    Depth depth;
    const char* sampling;
    const char* iterate;
    const char* format;
};

// Names are compared character by character, so the capital in "PF Iterate8 Suite" and the small
// letter in "PF iterate16 Suite" both matter.
const DepthNames depthNames[] = {
    {Depth::Bits8, "PF Sampling8 Suite", "PF Iterate8 Suite", "1650946657"},
    {Depth::Bits16, "PF Sampling16 Suite", "PF iterate16 Suite", "909211755"},
    {Depth::Float, "PF SamplingFloat Suite", "PF iterateFloat Suite", "842233963"},
};

class RenderCalls : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        // The base has to open the host first, since setDrag writes to it. An all-zero drag would
        // end after the copy and never reach the sampling and iterate suites.
        setDrag({20, 20, 40, 20, 50, 10});
    }

    // The calls of a render pass, from the format detection to the last release.
    void expectRenderPass(const std::vector<CallRecord>& calls, std::size_t first,
                          const DepthNames& d, const simhost::RenderSettings& settings,
                          const std::string& extent) {
        // The world suite is released before the parameters are read, and the other two suites are
        // acquired only once the output has been filled and copied.
        const std::vector<std::string> ops = {
            "acquireSuite", "getPixelFormat", "releaseSuite",
            "checkoutParam", "checkinParam", "checkoutParam", "checkinParam",
            "checkoutParam", "checkinParam", "checkoutParam", "checkinParam",
            "fillWorld", "copyWorldRect", "squareRoot",
            "acquireSuite", "acquireSuite", "iterateWorld", "releaseSuite", "releaseSuite"};
        // The parameter first is the number of calls made before the pass: 0 for a plain render, 2
        // for a smart one. Testing for equality means nothing may follow the last release, so a
        // smart render logs exactly 2 + 19 = 21 calls.
        ASSERT_EQ(calls.size(), first + ops.size());
        for (std::size_t i = 0; i < ops.size(); ++i) {
            EXPECT_EQ(calls[first + i].operation, ops[i]) << i;
        }
        const CallRecord* c = &calls[first];
        EXPECT_EQ(argOf(c[0], "name"), quoted("PF World Suite"));
        EXPECT_EQ(argOf(c[0], "version"), "2");
        EXPECT_EQ(argOf(c[1], "format"), d.format);
        EXPECT_EQ(argOf(c[2], "name"), quoted("PF World Suite"));
        // Reach and Radius are read before From and To. The checkouts lie at offsets 3, 5, 7 and
        // 9, each with its check-in right behind it.
        const char* indices[] = {"3", "4", "1", "2"};
        for (int i = 0; i < 4; ++i) {
            const CallRecord& checkout = c[3 + 2 * i];
            EXPECT_EQ(argOf(checkout, "index"), indices[i]);
            EXPECT_EQ(argOf(checkout, "time"), std::to_string(settings.currentTime));
            EXPECT_EQ(argOf(checkout, "timeStep"), std::to_string(settings.timeStep));
            EXPECT_EQ(argOf(checkout, "timeScale"), std::to_string(settings.timeScale));
            EXPECT_EQ(argOf(c[4 + 2 * i], "index"), indices[i]); // checked in at once
        }
        // The fill comes before the copy, so output pixels that the copied rectangle does not
        // reach stay cleared.
        EXPECT_EQ(argOf(c[11], "color"), "null");
        EXPECT_EQ(argOf(c[11], "rect"), "null");
        EXPECT_EQ(argOf(c[12], "srcRect"), extent);
        EXPECT_EQ(argOf(c[14], "name"), quoted(d.sampling));
        EXPECT_EQ(argOf(c[14], "version"), "1");
        EXPECT_EQ(argOf(c[15], "name"), quoted(d.iterate));
        EXPECT_EQ(argOf(c[16], "progressStart"), "0");
        EXPECT_EQ(argOf(c[16], "src"), "null");
        EXPECT_EQ(argOf(c[16], "area"), extent);
        EXPECT_EQ(argOf(c[17], "name"), quoted(d.iterate));   // iterate first,
        EXPECT_EQ(argOf(c[18], "name"), quoted(d.sampling));  // the context's last
    }
};

TEST_F(RenderCalls, PlainRenderPerDepthAndQuality) {
    const simhost::Image layer = codedLayer();
    for (const DepthNames& d : depthNames) {
        for (const int32_t quality : {0, 1}) {
            SCOPED_TRACE(testing::Message() << d.sampling << " quality " << quality);
            CallLog log;
            simhost::RenderSettings settings = loggedSettings(log, d.depth);
            settings.quality = quality;
            settings.currentTime = 48;
            settings.timeStep = 2;
            settings.timeScale = 24;
            auto cmd = host->prepare(CmdRender, &layer, settings);
            const simhost::CommandOutcome outcome = host->run(*cmd);
            EXPECT_EQ(outcome.code, 0);
            EXPECT_TRUE(outcome.balance.clean()) << outcome.balance.describe();
            const std::vector<CallRecord> calls = ofCommand(log, CmdRender);
            expectRenderPass(calls, 0, d, settings, "[0,0,64,48]");
            EXPECT_EQ(argOf(calls[12], "dstRect"), "[0,0,64,48]");
            EXPECT_EQ(argOf(calls[16], "progressEnd"), "48");
            // One sampler, the one of the quality, and only inside the falloff.
            const std::size_t fast = log.count("subpixelSample");
            const std::size_t area = log.count("areaSample");
            EXPECT_EQ(fast == 0, quality == 1);
            EXPECT_EQ(area == 0, quality == 0);
            // Quality 0 uses only subpixelSample and quality 1 only areaSample, so one term is 0
            // and the sum is the count of the sampler in use. It must stay below 64 * 48 / 2 =
            // 1536. The log is new in each round, so counts do not add up.
            EXPECT_GT(fast + area, 100u);
            EXPECT_LT(fast + area, 64u * 48u / 2);
        }
    }
}

TEST_F(RenderCalls, SmartPreRenderThenSmartRender) {
    const simhost::Image layer = codedLayer();
    for (const DepthNames& d : depthNames) {
        SCOPED_TRACE(d.sampling);
        CallLog log;
        simhost::RenderSettings settings = loggedSettings(log, d.depth, true);
        settings.currentTime = 5;
        settings.timeScale = 30;
        const simhost::RenderResult result = host->render(layer, settings);
        ASSERT_TRUE(result.ok()) << result.describeProblems();

        const std::vector<CallRecord> pre = ofCommand(log, CmdSmartPreRender);
        const std::vector<std::string> preOps = {
            "checkoutParam", "checkinParam", "checkoutParam", "checkinParam",
            "checkoutParam", "checkinParam", "checkoutParam", "checkinParam",
            "arcTangent2", "sine", "checkoutLayer", "checkoutLayer"};
        ASSERT_EQ(pre.size(), preOps.size());
        for (std::size_t i = 0; i < preOps.size(); ++i) {
            EXPECT_EQ(pre[i].operation, preOps[i]) << i;
        }
        // Eight parameter calls and two maths calls come first, which makes the probe record 10.
        // It asks for a single pixel under its own id, 9999, apart from the real checkout's id 0.
        const CallRecord& probe = pre[10];
        EXPECT_EQ(argOf(probe, "index"), "0");
        EXPECT_EQ(argOf(probe, "checkoutId"), "9999");
        EXPECT_EQ(argOf(probe, "rect"), "[0,0,1,1]");
        EXPECT_EQ(argOf(probe, "requestWord"), "0");
        EXPECT_EQ(argOf(probe, "requestFlag"), "0");
        EXPECT_EQ(argOf(probe, "time"), "5");
        EXPECT_EQ(argOf(probe, "timeScale"), "30");
        const CallRecord& real = pre[11];
        EXPECT_EQ(argOf(real, "checkoutId"), "0");
        EXPECT_EQ(argOf(real, "rect"), "[0,0,64,48]");
        EXPECT_EQ(argOf(real, "requestWord"), "0");

        const std::vector<CallRecord> smart = ofCommand(log, CmdSmartRender);
        ASSERT_GE(smart.size(), 2u);
        // Id 0 ties the two commands together: the pixels fetched here belong to the real checkout
        // of the pre-render, not to its probe.
        EXPECT_EQ(smart[0].operation, "checkoutLayerPixels");
        EXPECT_EQ(argOf(smart[0], "checkoutId"), "0");
        EXPECT_EQ(smart[1].operation, "checkoutOutput");
        expectRenderPass(smart, 2, d, settings, "[0,0,64,48]");
    }
}

} // namespace
} // namespace vresk::render
