// The render commands, the render pass and the pre-render bounds against a
// recording host: call order, arguments and every failure path.
#include "FakeHost.h"

#include "entry/Handlers.h"
#include "entry/RenderCommands.h"
#include "host/RenderContext.h"
#include "warp/PixelTraits.h"
#include "warp/PreRenderBounds.h"
#include "warp/WarpKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace vresk::test {
namespace {

using Log = std::vector<std::string>;

constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();

bool contains(const Log& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// True when each count in held is back at zero, and also when the map is empty. A suite or
// checkout that was taken and given back may therefore leave an entry behind without failing the
// check.
bool nothingHeld(const FakeHost& h) {
    return std::all_of(h.held.begin(), h.held.end(), [](const auto& kv) { return kv.second == 0; });
}

// A small layer with a drag across it: From (2, 2), To (6, 2), Reach 50, Radius 3.
class RenderPath : public testing::Test {
protected:
    // Test loops call this again to undo the previous case's points, sliders and sizes. It leaves
    // the log, the failures, the suite answers and the world origins as they are, so a loop that
    // changes those has to reset them itself.
    void SetUp() override {
        host.setPoint(1, 2.0, 2.0);
        host.setPoint(2, 6.0, 2.0);
        host.setSlider(3, 50.0);
        host.setSlider(4, 3.0);
        host.reportedFormat = FormatArgb8;
        World& layer = host.layerParam.data.layer;
        layer.width = 8;
        layer.height = 6;
        layer.extentRect = {0, 0, 8, 6};
        output.width = 8;
        output.height = 6;
        output.extentRect = {0, 0, 8, 6};
    }

    // Passes the handler's code through and catches nothing, so a test can tell a returned error
    // from a raised one.
    KxErr render() { return handleRender(&host.in, &host.out, host.params, &output); }

    FakeHost host;
    World output{};
};

TEST_F(RenderPath, ContextBuildSetsEveryField) {
    struct Case {
        int32_t quality;
        bool highQuality;
    };
    // Only quality 1 counts as high. The values 2 and -1 rule out a test for nonzero or for at
    // least 1.
    for (const Case c : {Case{1, true}, Case{0, false}, Case{2, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.quality);
        host.in.quality = c.quality;
        {
            // The inner block destroys the context before the log is checked, so a host call made
            // by its destructor would show as well.
            RenderContext ctx(&host.in, &host.out, host.params, &output);
            EXPECT_EQ(ctx.highQuality, c.highQuality);
            EXPECT_EQ(ctx.pixelFormat, FormatUnknown);
            EXPECT_EQ(ctx.inputWorld, nullptr);
            EXPECT_EQ(ctx.smartRenderCall, nullptr);
            EXPECT_EQ(ctx.outputWorld, &output);
            EXPECT_EQ(ctx.hostInput, &host.in);
            EXPECT_EQ(ctx.hostOutput, &host.out);
            EXPECT_EQ(ctx.params, host.params);
        }
        EXPECT_TRUE(host.log.empty()); // unused: no broker call at all
    }
}

TEST_F(RenderPath, NoBrokerRaisesBeforeAnyHostCall) {
    host.in.suiteBroker = nullptr;
    // Runs a command that must throw a KxErr equal to ErrInternal. Returning normally is a
    // failure, and an exception of another type leaves the helper and fails the whole test.
    const auto expectInternal = [&](auto&& command) {
        try {
            command();
            ADD_FAILURE() << "no exception";
        } catch (KxErr err) {
            EXPECT_EQ(err, ErrInternal);
        }
    };
    expectInternal([&] { RenderContext ctx(&host.in, &host.out, host.params, nullptr); });
    expectInternal([&] { render(); });
    // The call structure is zeroed, so its request, output and callbacks are null. The missing
    // broker has to be noticed before any of them is followed.
    PreRenderCall pre{};
    expectInternal([&] { handleSmartPreRender(&host.in, &host.out, host.params, &pre); });
    SmartRenderCall smart{};
    expectInternal([&] { handleSmartRender(&host.in, &host.out, host.params, &smart); });
    // One check covers all four commands, because the log is not cleared between them.
    EXPECT_TRUE(host.log.empty());
}

// Pins the complete host call sequence of a plain render. The three depths differ in the two suite
// names and nowhere else, so a change in the order of steps breaks each case.
TEST_F(RenderPath, PlainRenderCallOrderPerDepth) {
    struct Case {
        PixelFormat format;
        const char* sampling;
        const char* iterate;
    };
    const Case cases[] = {
        {FormatArgb8, "PF Sampling8 Suite", "PF Iterate8 Suite"},
        {FormatArgb16, "PF Sampling16 Suite", "PF iterate16 Suite"},
        {FormatArgbFloat, "PF SamplingFloat Suite", "PF iterateFloat Suite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sampling);
        host.log.clear();
        host.reportedFormat = c.format;
        EXPECT_EQ(render(), 0);
        // The world suite is given back before the first parameter is read, and each parameter is
        // checked in before the next one is checked out. The fill precedes the copy, which would
        // otherwise be wiped. The sampling and iterate suites come last and are released in the
        // reverse of the order in which they were taken.
        const Log expected = {
            "acquireSuite PF World Suite 2", "getPixelFormat output",
            "releaseSuite PF World Suite 2",
            "checkoutParam 3", "checkinParam", "checkoutParam 4", "checkinParam",
            "checkoutParam 1", "checkinParam", "checkoutParam 2", "checkinParam",
            "fillWorld null null output",
            "copyWorldRect input output (0,0,8,6) (0,0,8,6)",
            "squareRoot",
            std::string("acquireSuite ") + c.sampling + " 1",
            std::string("acquireSuite ") + c.iterate + " 1",
            "iterateWorld 0 6 null (0,0,8,6) output (extent)",
            std::string("releaseSuite ") + c.iterate + " 1",
            std::string("releaseSuite ") + c.sampling + " 1",
        };
        EXPECT_EQ(host.log, expected);
        EXPECT_GT(host.samplerCalls, 0);
        EXPECT_TRUE(nothingHeld(host));
    }
}

// Renders once at each quality and inspects the kernel and context that the fake host received.
// Depth supplies the pixel format and a pointer to member named sampler, which lets one template
// read the entry for its own depth. The sampler that the chosen kernel does not use must be null.
template <class Depth>
void expectKernelChoice(FakeHost& host, World& output, const typename Depth::SamplingSuite& suite) {
    for (const bool hq : {false, true}) {
        SCOPED_TRACE(hq);
        host.in.quality = hq ? 1 : 0;
        host.reportedFormat = Depth::format;
        // A fatal assertion leaves this helper but not the test that called it, so the remaining
        // depths still run.
        ASSERT_EQ(handleRender(&host.in, &host.out, host.params, &output), 0);
        const WarpContext& seen = host.seenContext;
        if (hq) {
            EXPECT_EQ(host.seenKernel, reinterpret_cast<const void*>(&QualityWarpKernel<Depth>));
            EXPECT_EQ(seen.areaSample.*Depth::sampler, suite.areaSample);
            EXPECT_EQ(seen.subpixelSample.*Depth::sampler, nullptr);
        } else {
            EXPECT_EQ(host.seenKernel, reinterpret_cast<const void*>(&FastWarpKernel<Depth>));
            EXPECT_EQ(seen.subpixelSample.*Depth::sampler, suite.subpixelSample);
            EXPECT_EQ(seen.areaSample.*Depth::sampler, nullptr);
        }
        // The kernel samples the layer world itself, compared here by address, and not a copy of
        // it.
        EXPECT_EQ(seen.sampleBlock.sourceWorld, &host.layerParam.data.layer);
        EXPECT_EQ(seen.effectRef, host.in.effectRef);
    }
}

TEST_F(RenderPath, QualityChoosesTheKernelAndItsSampler) {
    // Distinct entries, so that handing over the wrong one shows.
    host.sampling8.areaSample = [](KxEffectRef, KxFixed, KxFixed, const SampleBlock*, Pixel8*) {
        return KxErr{0};
    };
    expectKernelChoice<Depth8>(host, output, host.sampling8);
    expectKernelChoice<Depth16>(host, output, host.sampling16);
    expectKernelChoice<DepthFloat>(host, output, host.samplingFloat);
}

// Checks two ways of failing: a host error code comes back as the result, while a refused suite
// raises ErrInternal. In both, whatever had been acquired must be given back.
TEST_F(RenderPath, RenderPassFailures) {
    struct Case {
        const char* name;
        std::string failingOp;
        KxErr code;
        std::string suite; // refused suite, if any
        KxErr expected;    // result
        bool raises;       // ErrInternal raised instead of returned
        // The last log entry shows where the pass stopped. After a failed fill there is no copy,
        // and after a refused sampling suite there is nothing to release. After a refused iterate
        // suite, the sampling suite already taken is released while the exception unwinds.
        std::string lastCall;
    };
    const Case cases[] = {
        {"fill fails", "fillWorld", 5, "", 5, false, "fillWorld null null output"},
        {"copy fails", "copyWorldRect", 6, "", 6, false,
         "copyWorldRect input output (0,0,8,6) (0,0,8,6)"},
        {"sampling suite refused", "", 0, "PF Sampling8 Suite", ErrInternal, true,
         "acquireSuite PF Sampling8 Suite 1"},
        {"iterate suite refused", "", 0, "PF Iterate8 Suite", ErrInternal, true,
         "releaseSuite PF Sampling8 Suite 1"},
        {"iterate fails", "iterateWorld", 9, "", 9, false, "releaseSuite PF Sampling8 Suite 1"},
        {"sampler fails", "sample", 11, "", 11, false, "releaseSuite PF Sampling8 Suite 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.log.clear();
        // Failures and suite answers stay in the host until removed, so without these two calls a
        // case would also suffer the faults of the cases before it.
        host.failures.clear();
        host.suiteAnswers.clear();
        if (!c.failingOp.empty()) {
            host.failures[c.failingOp] = c.code;
        }
        if (!c.suite.empty()) {
            // The broker answers with code 33 and no table. The expected result is ErrInternal,
            // which shows that the broker's own code is not passed on.
            host.suiteAnswers[c.suite] = {33, false};
        }
        KxErr result = 0;
        // Kept apart from the result, because the code alone would not tell a raised ErrInternal
        // from a returned one.
        bool raised = false;
        try {
            result = render();
        } catch (KxErr err) {
            raised = true;
            result = err;
        }
        EXPECT_EQ(raised, c.raises);
        EXPECT_EQ(result, c.expected);
        ASSERT_FALSE(host.log.empty());
        EXPECT_EQ(host.log.back(), c.lastCall);
        EXPECT_TRUE(nothingHeld(host));
    }
}

// A zero reach, a zero radius or a drag without length ends the pass after the copy, with result 0
// and neither the sampling nor the iterate suite acquired.
TEST_F(RenderPath, NothingToWarpKeepsTheCopyAndTakesNoSuite) {
    struct Case {
        const char* name;
        int32_t index;
        double x, y;
        bool refuseCheckouts;
    };
    // Each case overwrites one parameter of the default drag. Setting To to (2, 2) makes it equal
    // to From. The last case writes the usual reach of 50, so it is the refused checkout that
    // makes the value read as zero.
    const Case cases[] = {{"reach 0", 3, 0.0, 0.0, false},
                          {"radius 0", 4, 0.0, 0.0, false},
                          {"from equals to", 2, 2.0, 2.0, false},
                          {"refused checkouts read as zero", 3, 50.0, 0.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the default drag, since a zero left by an earlier case would itself end the
        // pass early and hide what this one tests.
        SetUp();
        host.log.clear();
        // Host values are 16.16 fixed point, so 2.0 is stored as 131072. A slider uses the first
        // component, a point uses both.
        host.values[c.index][0] = static_cast<KxFixed>(c.x * 65536.0);
        host.values[c.index][1] = static_cast<KxFixed>(c.y * 65536.0);
        if (c.refuseCheckouts) {
            host.failures["checkoutParam"] = 3;
        }
        EXPECT_EQ(render(), 0);
        EXPECT_TRUE(contains(host.log, "copyWorldRect input output (0,0,8,6) (0,0,8,6)"));
        EXPECT_FALSE(contains(host.log, "acquireSuite PF Sampling8 Suite 1"));
        EXPECT_FALSE(contains(host.log, "acquireSuite PF Iterate8 Suite 1"));
        // Four check-ins are expected even when the host refuses the checkouts: a checkin follows
        // each checkout whatever its result.
        EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "checkinParam"), 4);
    }
}

// The format comes from the world suite when the broker returns both code 0 and a table. Otherwise
// bit 0 of the output's world flags decides between 16 and 8 bits; a flag value of 6 has that bit
// clear and gives 8.
TEST_F(RenderPath, PixelFormatDetection) {
    struct Case {
        const char* name;
        std::optional<FakeHost::SuiteAnswer> answer; // none: the normal table
        std::optional<PixelFormat> reported;
        int32_t worldFlags;
        PixelFormat expected;
        // A table that arrives with an error code is still released, although the format then
        // comes from the flags. With no table there is nothing to release.
        bool released;
    };
    // In the last case the suite is available but the host writes no format. The result is then
    // unknown, and the deep flag is not consulted as a substitute.
    const Case cases[] = {
        {"host says kx32", std::nullopt, FormatArgbFloat, 0, FormatArgbFloat, true},
        {"host says kx16, flags disagree", std::nullopt, FormatArgb16, 0, FormatArgb16, true},
        {"refused, deep flag", FakeHost::SuiteAnswer{8, false}, std::nullopt, 1, FormatArgb16,
         false},
        {"refused, flag clear", FakeHost::SuiteAnswer{8, false}, std::nullopt, 0, FormatArgb8,
         false},
        {"refused, other bits only", FakeHost::SuiteAnswer{8, false}, std::nullopt, 6,
         FormatArgb8, false},
        {"success without table", FakeHost::SuiteAnswer{0, false}, std::nullopt, 1,
         FormatArgb16, false},
        {"error with table", FakeHost::SuiteAnswer{8, true}, FormatArgbFloat, 1, FormatArgb16,
         true},
        {"nothing written", std::nullopt, std::nullopt, 1, FormatUnknown, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.log.clear();
        host.suiteAnswers.clear();
        if (c.answer) {
            host.suiteAnswers[KX_WORLD_SUITE] = *c.answer;
        }
        host.reportedFormat = c.reported;
        output.worldFlags = c.worldFlags;
        // A new context for each case, because a detected format is kept in the context and would
        // carry over.
        RenderContext ctx(&host.in, &host.out, host.params, &output);
        EXPECT_EQ(detectPixelFormat(ctx), c.expected);
        EXPECT_EQ(contains(host.log, "releaseSuite PF World Suite 2"), c.released);
        EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "releaseSuite PF World Suite 2"),
                  c.released ? 1 : 0);
        // Determined once: a second detection asks nothing. An unknown one asks again.
        const std::size_t calls = host.log.size();
        EXPECT_EQ(detectPixelFormat(ctx), c.expected);
        EXPECT_EQ(host.log.size() == calls, c.expected != FormatUnknown);
    }
}

// Unlike a refused suite, an unusable format or a missing output world gives ErrInternal as a
// return value. It must be found before the output is filled, so that its pixels stay as they
// were.
TEST_F(RenderPath, UnrenderableFormatsAreInternalErrorsThatTouchNothing) {
    struct Case {
        const char* name;
        std::optional<PixelFormat> reported;
        bool noOutput;
    };
    const Case cases[] = {{"badf", FormatUnknown, false},
                          {"foreign code", PixelFormat{0x31323334}, false},
                          {"nothing written", std::nullopt, false},
                          {"no output world", FormatArgb8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.log.clear();
        host.reportedFormat = c.reported;
        const KxErr result = handleRender(&host.in, &host.out, host.params,
                                          c.noOutput ? nullptr : &output);
        EXPECT_EQ(result, ErrInternal);
        EXPECT_FALSE(contains(host.log, "fillWorld null null output"));
        // Slider 3 is the first parameter the pass reads, so its absence from the log shows that
        // the pass stopped before reading parameters.
        EXPECT_FALSE(contains(host.log, "checkoutParam 3"));
        // Without an output world there is nothing whose format could be asked for, so not even
        // the world suite is acquired.
        if (c.noOutput) {
            EXPECT_TRUE(host.log.empty());
        }
        EXPECT_TRUE(nothingHeld(host));
    }
}

// Adds the smart render call to the base fixture. The host hands out the input and output worlds
// through its checkout callbacks instead of through the parameter list and the output argument.
class SmartRender : public RenderPath {
protected:
    void SetUp() override {
        RenderPath::SetUp();
        // Has to follow the base SetUp, which fills in the layer. Being a copy, the input can be
        // changed by a test without touching the layer parameter.
        input = host.layerParam.data.layer;
        host.layerPixels = &input;
        host.outputPixels = &output;
        request.rect = {0, 0, 8, 6};
        call.request = &request;
        call.callbacks = &host.smartRenderCallbacks;
    }

    KxErr smartRender() { return handleSmartRender(&host.in, &host.out, host.params, &call); }

    World input{};
    LayerRequest request{};
    SmartRenderCall call{};
};

// Covers the ways a smart render ends before the render pass, with one full render for contrast. A
// failed checkout returns its code, whereas a missing world or one without area is a success that
// draws nothing. An empty request clears the output and stops there.
TEST_F(SmartRender, EarlyOutcomes) {
    struct Case {
        const char* name;
        std::string failingOp;
        KxErr code;
        bool noInput, noOutput;
        Rect rect;
        int32_t inputHeight, outputWidth;
        KxErr expected;
        bool filled, rendered;
    };
    const Rect full{0, 0, 8, 6};
    // The two empty requests cover both directions: (10,0,10,5) has no width and (0,5,8,5) has no
    // height. A fill that fails still counts as filled, since the log records the attempt.
    const Case cases[] = {
        {"input checkout fails", "checkoutLayerPixels", 3, false, false, full, 6, 8, 3, false,
         false},
        {"output checkout fails", "checkoutOutput", 4, false, false, full, 6, 8, 4, false, false},
        {"no input world", "", 0, true, false, full, 6, 8, 0, false, false},
        {"no output world", "", 0, false, true, full, 6, 8, 0, false, false},
        {"empty request clears", "", 0, false, false, {10, 0, 10, 5}, 6, 8, 0, true, false},
        {"empty request, fill fails", "fillWorld", 8, false, false, {0, 5, 8, 5}, 6, 8, 8, true,
         false},
        {"input height 0", "", 0, false, false, full, 0, 8, 0, false, false},
        {"output width -1", "", 0, false, false, full, 6, -1, 0, false, false},
        {"renders", "", 0, false, false, full, 6, 8, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        host.log.clear();
        host.failures.clear();
        if (!c.failingOp.empty()) {
            host.failures[c.failingOp] = c.code;
        }
        host.layerPixels = c.noInput ? nullptr : &input;
        host.outputPixels = c.noOutput ? nullptr : &output;
        request.rect = c.rect;
        input.height = c.inputHeight;
        output.width = c.outputWidth;
        EXPECT_EQ(smartRender(), c.expected);
        // A missing input world does not prevent the output checkout; only a failed input checkout
        // does.
        EXPECT_EQ(contains(host.log, "checkoutOutput"), c.failingOp != "checkoutLayerPixels");
        EXPECT_EQ(contains(host.log, "fillWorld null null output"), c.filled);
        // Acquiring the world suite is the first host call of the render pass, so this entry tells
        // whether the pass was entered at all.
        EXPECT_EQ(contains(host.log, "acquireSuite PF World Suite 2"), c.rendered);
        EXPECT_EQ(contains(host.log, "iterateWorld 0 6 null (0,0,8,6) output (extent)"),
                  c.rendered);
        EXPECT_TRUE(nothingHeld(host));
    }
}

// Input and output worlds have their own origins here, and both the copy and the kernel context
// must allow for them.
TEST_F(SmartRender, TakesCheckoutZeroAndUsesTheOrigins) {
    input.originX = -10;
    input.originY = -10;
    input.extentRect = {0, 0, 120, 120};
    input.width = input.height = 120;
    output.extentRect = {0, 20, 4, 260};
    output.height = 260;
    output.originX = 3;
    output.originY = 1;
    EXPECT_EQ(smartRender(), 0);
    // Checkout 0 is the id under which pre-render makes its real layer checkout; the two must
    // agree.
    EXPECT_EQ(host.log[0], "checkoutLayerPixels 0");
    // The target is the input extent moved by input origin minus output origin: -10 - 3 = -13
    // across and -10 - 1 = -11 down. The far corner (120,120) thus lands on (107,109).
    EXPECT_TRUE(contains(host.log, "copyWorldRect input output (0,0,120,120) (-13,-11,107,109)"));
    // The iteration count is the height of the output extent, 260 - 20 = 240, and not the world
    // height of 260.
    EXPECT_TRUE(contains(host.log, "iterateWorld 0 240 null (0,20,4,260) output (extent)"));
    EXPECT_EQ(host.seenContext.outOriginX, 3);
    // The offset is the negated input origin in 16.16 fixed point: 10 * 65536 = 655360.
    EXPECT_EQ(host.seenContext.inOffsetXFixed, 655360);
    EXPECT_EQ(host.seenContext.inOffsetYFixed, 655360);
}

// The shift has to wrap as two's complement. Plain signed arithmetic would overflow here, which is
// undefined in C++. The right edge, 8 + Int32Max, comes out as Int32Min + 7.
TEST_F(SmartRender, CopyRectangleOffsetsWrap) {
    input.originX = Int32Min;
    output.originX = 1;
    input.extentRect = {0, 0, 8, 6};
    host.setSlider(3, 0.0); // only the copy matters
    EXPECT_EQ(smartRender(), 0);
    // Int32Min - 1 wraps to Int32Max; the edges wrap with it.
    EXPECT_TRUE(contains(host.log, "copyWorldRect input output (0,0,8,6) (" +
                                       std::to_string(Int32Max) + ",0," +
                                       std::to_string(Int32Min + 7) + ",6)"));
}

// The copy is shifted by (4 - 1, -2 - 0) = (3, -2), as in a smart render, but the kernel context
// must receive zero for the output origin and for both input offsets.
TEST_F(RenderPath, PlainRenderUsesTheOriginsOnlyForTheCopy) {
    World& layer = host.layerParam.data.layer;
    layer.originX = 4;
    layer.originY = -2;
    output.originX = 1;
    EXPECT_EQ(render(), 0);
    EXPECT_TRUE(contains(host.log, "copyWorldRect input output (0,0,8,6) (3,-2,11,4)"));
    EXPECT_EQ(host.seenContext.outOriginX, 0);
    EXPECT_EQ(host.seenContext.inOffsetXFixed, 0);
    EXPECT_EQ(host.seenContext.inOffsetYFixed, 0);
}

// ------------------------------------------------------------ pre-render

struct PreRenderCase {
    const char* name;
    PointValue from, to;
    double reach, radius;
    // Numerator and denominator, used for both axes. It scales the radius but not the points: at
    // {1, 2} a radius of 40 becomes 20, while the points are taken as already reduced.
    Ratio downsample;
    Rect probe;    // the layer's largest rectangle
    Rect asked;    // the host's request
    Rect realRect; // what the real checkout asks for
    // The probe's rectangle joined with the box around the warped point, or an empty rectangle if
    // the probe is empty.
    Rect maxRect;
    // The part of maxRect that lies inside the host's request.
    Rect resultRect;
};

class PreRender : public RenderPath {
protected:
    // Loads a case's inputs into the host and runs the pre-render handler. The expected rectangles
    // are not read here; comparing them is left to the caller.
    KxErr run(const PreRenderCase& c) {
        host.setPoint(1, c.from.x, c.from.y);
        host.setPoint(2, c.to.x, c.to.y);
        host.setSlider(3, c.reach);
        host.setSlider(4, c.radius);
        host.in.downsampleX = host.in.downsampleY = c.downsample;
        host.layerMaxRect = c.probe;
        request.rect = c.asked;
        return handleSmartPreRender(&host.in, &host.out, host.params, &call);
    }

    void SetUp() override {
        RenderPath::SetUp();
        // The request carries recognisable nonzero values, so that a field wrongly cleared or
        // wrongly passed on shows up in the layer requests. The same goes for solid and flags in
        // the output, which the handler must leave alone.
        request.requestWord = 7;
        request.channelMask = 0xF;
        request.requestFlag = 1;
        request.reserved[0] = 5;
        output.solid = 3;
        output.flags = 4;
        call.request = &request;
        call.output = &output;
        call.callbacks = &host.preRenderCallbacks;
    }

    LayerRequest request{};
    // Hides the World of the same name in RenderPath; inside this fixture, output means the
    // pre-render result.
    PreRenderOutput output{};
    PreRenderCall call{};
};

// The box is centred on the point Reach percent of the way from From to To. In the right edge case
// that is x = 650, and adding the radius of 40 gives 690. On the diagonal the radius of 10 grows
// to about 14.1, so 200 - 14.1 and 200 + 14.1 truncate to 185 and 214.
TEST_F(PreRender, Bounds) {
    const Rect layer{0, 0, 640, 480};
    // For the negative edges the centre is -1 - 49.5 = -50.5, and the left edge of -90.5 becomes
    // -90, where rounding down would give -91. An empty intersection collapses onto its left top
    // corner, hence (10,10,10,10) for the empty probe. In the last case 32767 * 100000 exceeds the
    // 32-bit range, so the edges stop at its limits.
    const PreRenderCase cases[] = {
        {"box inside the layer", {100, 100}, {200, 100}, 50, 40, {1, 1}, layer, layer, layer,
         layer, layer},
        {"box beyond the right edge", {600, 100}, {700, 100}, 50, 40, {1, 1}, layer, layer,
         layer, {0, 0, 690, 480}, layer},
        {"diagonal grows by 41 percent, truncated", {100, 100}, {200, 200}, 100, 10, {1, 1},
         {190, 190, 200, 200}, layer, {190, 190, 200, 200}, {185, 185, 214, 214},
         {185, 185, 214, 214}},
        {"negative edges truncate toward zero", {-1, 100}, {-100, 100}, 50, 40, {1, 1}, layer,
         layer, layer, {-90, 0, 640, 480}, layer},
        {"half resolution", {50, 50}, {100, 50}, 50, 40, {1, 2}, {60, 40, 90, 60},
         {0, 0, 320, 240}, {60, 40, 90, 60}, {55, 30, 95, 70}, {55, 30, 95, 70}},
        {"from equals to", {100, 100}, {100, 100}, 50, 40, {1, 1}, {70, 70, 130, 130}, layer,
         {70, 70, 130, 130}, {60, 60, 140, 140}, {60, 60, 140, 140}},
        {"vertical drag", {100, 100}, {100, 200}, 50, 40, {1, 1}, {70, 120, 130, 180}, layer,
         {70, 120, 130, 180}, {60, 110, 140, 190}, {60, 110, 140, 190}},
        {"empty probe", {100, 100}, {200, 100}, 50, 40, {1, 1}, {0, 0, 0, 0}, {10, 10, 50, 50},
         {0, 0, 0, 0}, {0, 0, 0, 0}, {10, 10, 10, 10}},
        {"empty host request", {100, 100}, {200, 100}, 50, 40, {1, 1}, layer, {0, 0, 0, 0},
         layer, layer, {0, 0, 0, 0}},
        {"inner host request", {100, 100}, {200, 100}, 50, 40, {1, 1}, layer,
         {200, 50, 300, 100}, layer, layer, {200, 50, 300, 100}},
        {"edges saturate", {0, 0}, {0, 0}, 50, 32767, {100000, 1}, layer, layer, layer,
         {Int32Min, Int32Min, Int32Max, Int32Max}, layer},
    };
    for (const PreRenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        host.log.clear();
        host.layerRequests.clear();
        ASSERT_EQ(run(c), 0);
        // The probe asks for a single pixel under id 9999 to learn the layer's largest rectangle.
        // The real checkout, id 0, then asks for that whole rectangle even when the host wanted
        // less.
        const Log expected = {
            "checkoutParam 3", "checkinParam", "checkoutParam 4", "checkinParam",
            "checkoutParam 1", "checkinParam", "checkoutParam 2", "checkinParam",
            "arcTangent2", "sine",
            "checkoutLayer 0 9999 (0,0,1,1)",
            "checkoutLayer 0 0 " + rectText(c.realRect),
        };
        EXPECT_EQ(host.log, expected);
        EXPECT_EQ(rectText(output.maxResultRect), rectText(c.maxRect));
        EXPECT_EQ(rectText(output.resultRect), rectText(c.resultRect));
        // Every field but the rectangle, word and flag goes on as the host gave it.
        for (const LayerRequest& r : host.layerRequests) {
            EXPECT_EQ(r.requestWord, 0);
            EXPECT_EQ(r.requestFlag, 0);
            EXPECT_EQ(r.channelMask, 0xFu);
            EXPECT_EQ(r.reserved[0], 5);
        }
        EXPECT_EQ(request.requestWord, 7); // the host's own request is only read
        EXPECT_EQ(output.solid, 3);
        EXPECT_EQ(output.flags, 4);
        // Stricter than nothingHeld: there may be no entry at all, not even one counted back to
        // zero.
        EXPECT_TRUE(host.held.empty());
    }
}

// An error from either layer checkout is returned unchanged, and the result rectangles are not
// written before both have succeeded.
TEST_F(PreRender, FailingCheckoutsLeaveTheOutputAlone) {
    // The three rectangles left empty are expected results, which run() does not look at.
    const PreRenderCase c{"", {100, 100}, {200, 100}, 50, 40, {1, 1}, {0, 0, 640, 480},
                          {0, 0, 640, 480}, {}, {}, {}};
    struct Case {
        const char* op;
        KxErr code;
        std::size_t checkouts;
    };
    // A failed probe stops the handler after one checkout. If the real checkout fails, both have
    // been attempted.
    for (const Case f : {Case{"checkoutLayer 9999", 13, 1}, Case{"checkoutLayer 0", 14, 2}}) {
        SCOPED_TRACE(f.op);
        SetUp();
        host.checkoutIds.clear();
        host.failures.clear();
        host.failures[f.op] = f.code;
        // A marker value that the handler would not produce from this case, so any write to either
        // rectangle is visible.
        output.resultRect = output.maxResultRect = {1, 2, 3, 4};
        EXPECT_EQ(run(c), f.code);
        EXPECT_EQ(host.checkoutIds.size(), f.checkouts);
        EXPECT_EQ(rectText(output.resultRect), "(1,2,3,4)");
        EXPECT_EQ(rectText(output.maxResultRect), "(1,2,3,4)");
    }
}

} // namespace
} // namespace vresk::test
