// Every host call that can fail, failed in turn: the command's result, what was
// (not) called afterwards, what the output holds, and that nothing is left held.
#include "RenderFixture.h"

#include <algorithm>
#include <functional>

namespace vresk::render {
namespace {

using simhost::CallLog;
using simhost::FaultPlan;
using simhost::Op;
using simhost::SuiteMode;

// Calls of `op` (optionally for suite `name`) made during the command `command`.
bool called(const CallLog& log, int32_t command, const std::string& op,
            const std::string& name = {}) {
    for (const simhost::CallRecord& r : log.records(op)) {
        if (r.command != command) {
            continue;
        }
        // An empty name accepts any call of the operation. Otherwise the record must have a name
        // argument equal to the quoted name; a record without one does not match, and the null
        // test has to come before the dereference.
        if (name.empty() || (r.arg("name") && *r.arg("name") == '"' + name + '"')) {
            return true;
        }
    }
    return false;
}

// What the output world holds afterwards: zero (as allocated, or cleared), the
// copied input, something the warp changed, or anything (threads decide).
enum class Output { Zero, Copy, Warped, Any };

// One row of a fault table. The arrange function changes a command that is prepared but not yet
// run. Depth and quality come last so that rows for a fast 8-bit render can leave them out.
struct FaultCase {
    const char* name;
    std::function<void(simhost::Command&)> arrange;
    KxErr expected;
    Output output;
    std::vector<std::string> notCalled; // operations, or "acquireSuite <name>"
    Depth depth = Depth::Bits8;
    int32_t quality = 0;
};

bool calledByName(const CallLog& log, int32_t command, const std::string& callName) {
    // Suite names contain spaces themselves, so only the first space separates: "acquireSuite PF
    // Sampling8 Suite" becomes the operation "acquireSuite" and the name "PF Sampling8 Suite".
    const auto space = callName.find(' ');
    if (space == std::string::npos) {
        return called(log, command, callName);
    }
    return called(log, command, callName.substr(0, space), callName.substr(space + 1));
}

class RenderFaults : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        setDrag({20, 20, 40, 20, 50, 10});
        layer = codedLayer();
    }

    // The checks shared by the plain and the smart table: result code, balance of acquired and
    // released things, calls that must be absent, then pixels.
    void check(const FaultCase& c, simhost::Command& cmd, const CallLog& log,
               const simhost::CommandOutcome& outcome, const simhost::Image& input) {
        EXPECT_EQ(outcome.code, c.expected);
        // Nothing held, also where ErrInternal was raised through the context.
        EXPECT_TRUE(outcome.balance.clean()) << outcome.balance.describe();
        for (const std::string& callName : c.notCalled) {
            // Only calls of the command under test count. In the smart table the log also holds
            // the pre-render, which does read parameters. A misspelt name is never found and so
            // would pass, which is why names must match the log exactly.
            EXPECT_FALSE(calledByName(log, cmd.command(), callName)) << callName;
        }
        if (!cmd.outputImage) {
            return;
        }
        const simhost::Image& out = *cmd.outputImage;
        switch (c.output) {
        case Output::Zero:
            // A new image of the same size and depth is all zero, so this holds both for an output
            // nobody wrote and for one that was cleared.
            EXPECT_TRUE(out.samePixels(simhost::Image(out.width(), out.height(), out.depth())));
            break;
        case Output::Any:
            break;
        case Output::Copy:
            EXPECT_TRUE(out.samePixels(input));
            break;
        case Output::Warped:
            // This asks only that some pixel differs from the input; how the warp moves pixels is
            // not examined here.
            EXPECT_FALSE(out.samePixels(input));
            break;
        }
    }

    simhost::Image layer;
};

TEST_F(RenderFaults, PlainRender) {
    // The expected output follows from where the pass stops: Zero up to a failing fill or copy,
    // Copy from there until pixels are warped. Codes such as 17 are the host's own and must come
    // back unchanged. With all parameters refused, Reach and Radius are zero, so the command
    // succeeds with a plain copy.
    const FaultCase cases[] = {
        {"parameter checkouts refused read as zero",
         [](auto& c) { c.faults.fail(Op::CheckoutParam); }, 0, Output::Copy,
         {"acquireSuite PF Sampling8 Suite", "iterateWorld"}},
        {"check-in failures are not examined", [](auto& c) { c.faults.fail(Op::CheckinParam); }, 0,
         Output::Warped, {}},
        {"fill fails", [](auto& c) { c.faults.fail(Op::FillWorld, 17); }, 17, Output::Zero,
         {"copyWorldRect", "squareRoot"}},
        {"copy fails", [](auto& c) { c.faults.fail(Op::CopyWorldRect, 18); }, 18, Output::Zero,
         {"acquireSuite PF Sampling8 Suite", "iterateWorld"}},
        {"world suite refused: 16-bit flag decides", [](auto& c) {
             // Without the world suite the format cannot be queried, and the depth comes from the
             // world's flag instead. Nothing was acquired, so nothing may be released.
             c.faults.suite(KX_WORLD_SUITE, 2, SuiteMode::Refused);
         }, 0, Output::Warped, {"getPixelFormat", "releaseSuite PF World Suite"}, Depth::Bits16},
        {"world suite without table", [](auto& c) {
             // A zero result is not enough: without a table the suite counts as not acquired, and
             // the render goes on as if it had been refused.
             c.faults.suite(KX_WORLD_SUITE, 2, SuiteMode::ZeroNoTable);
         }, 0, Output::Warped, {"getPixelFormat", "releaseSuite PF World Suite"}},
        {"world suite error with table: flags decide, still released", [](auto& c) {
             c.faults.suite(KX_WORLD_SUITE, 2, SuiteMode::ErrorWithTable);
         }, 0, Output::Warped, {"getPixelFormat"}, Depth::Bits16},
        {"format query fails and writes nothing", [](auto& c) {
             // Unlike a refused suite, a failed query does not fall back to the flags. The command
             // ends before the parameters are read or the output is filled.
             c.faults.fail(Op::GetPixelFormat);
         }, ErrInternal, Output::Zero, {"checkoutParam", "fillWorld", "acquireSuite PF Sampling8 Suite"}},
        {"format reported as badf", [](auto& c) { c.faults.reportedFormat = FormatUnknown; },
         ErrInternal, Output::Zero, {"checkoutParam", "fillWorld"}},
        {"format left unwritten", [](auto& c) { c.faults.formatUnwritten = true; }, ErrInternal,
         Output::Zero, {"checkoutParam", "fillWorld"}},
        {"sampling suite refused", [](auto& c) {
             // The suites are acquired after the copy, so the output already holds the input when
             // this ends the command.
             c.faults.suite(KX_SAMPLING8_SUITE, 1, SuiteMode::Refused);
         }, ErrInternal, Output::Copy, {"acquireSuite PF Iterate8 Suite", "iterateWorld"}},
        {"sampling suite without table", [](auto& c) {
             c.faults.suite(KX_SAMPLING8_SUITE, 1, SuiteMode::ZeroNoTable);
         }, ErrInternal, Output::Copy, {"iterateWorld", "releaseSuite PF Sampling8 Suite"}},
        {"sampling suite error with table is not released", [](auto& c) {
             // Here an error means not acquired even when a table is present, the opposite of the
             // world suite, which is released in that state.
             c.faults.suite(KX_SAMPLING8_SUITE, 1, SuiteMode::ErrorWithTable);
         }, ErrInternal, Output::Copy, {"iterateWorld", "releaseSuite PF Sampling8 Suite"}},
        {"iterate suite refused: sampling suite still released", [](auto& c) {
             // The release of the sampling suite shows in the clean balance that check expects,
             // not in this row's list.
             c.faults.suite(KX_ITERATE8_SUITE, 1, SuiteMode::Refused);
         }, ErrInternal, Output::Copy, {"iterateWorld"}},
        {"iterate suite error with table", [](auto& c) {
             // The suite and the depth at the end of the row belong together: an 8-bit render
             // would never ask for the 16-bit suite and so never meet the fault.
             c.faults.suite(KX_ITERATE16_SUITE, 1, SuiteMode::ErrorWithTable);
         }, ErrInternal, Output::Copy, {"iterateWorld", "releaseSuite PF iterate16 Suite"},
         Depth::Bits16},
        {"iterate fails", [](auto& c) { c.faults.fail(Op::IterateWorld, 19); }, 19, Output::Copy,
         {}},
        {"sampler fails", [](auto& c) { c.faults.fail(Op::SubpixelSample, 20, 5); }, 20,
         Output::Any, {"areaSample"}},
        {"area sampler fails", [](auto& c) { c.faults.fail(Op::AreaSample, 21, 1); }, 21,
         Output::Any, {"subpixelSample"}, Depth::Float, 1},
        {"release failures are not examined", [](auto& c) { c.faults.fail(Op::ReleaseSuite); },
         0, Output::Warped, {}},
        {"no suite broker", [](auto& c) { c.input.suiteBroker = nullptr; }, ErrInternal,
         Output::Zero, {"acquireSuite", "checkoutParam", "fillWorld"}},
        {"no output world", [](auto& c) { c.outputWorld = nullptr; }, ErrInternal,
         Output::Zero, {"acquireSuite", "checkoutParam", "fillWorld"}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own log, since the search for forbidden calls covers all its
        // records.
        CallLog log;
        simhost::RenderSettings settings = loggedSettings(log, c.depth);
        settings.quality = c.quality;
        auto cmd = host->prepare(CmdRender, &layer, settings);
        // Faults go in between prepare and run, so they touch this one command and the host stays
        // as it was for the next case.
        c.arrange(*cmd);
        const simhost::CommandOutcome outcome = host->run(*cmd);
        check(c, *cmd, log, outcome, *cmd->layer);
    }
}

TEST_F(RenderFaults, SmartRender) {
    const FaultCase cases[] = {
        {"input checkout fails", [](auto& c) { c.faults.fail(Op::CheckoutLayerPixels, 22); }, 22,
         Output::Zero, {"checkoutOutput", "fillWorld"}},
        {"output checkout fails", [](auto& c) { c.faults.fail(Op::CheckoutOutput, 23); }, 23,
         Output::Zero, {"acquireSuite", "fillWorld"}},
        {"no input world", [](auto& c) { c.faults.nullLayerPixels = true; }, 0,
         Output::Zero, {"acquireSuite", "fillWorld"}},
        {"no output world", [](auto& c) { c.faults.nullOutputWorld = true; }, 0,
         Output::Zero, {"acquireSuite", "fillWorld"}},
        {"empty request clears the output", [](auto& c) { c.request.rect = {10, 0, 10, 5}; }, 0,
         Output::Zero, {"acquireSuite", "checkoutParam"}},
        {"empty request, fill fails", [](auto& c) {
             // Top and bottom are both 5, so the rectangle is empty in height, where the row
             // before is empty in width. An empty request still clears the output, so a failing
             // fill must be reported.
             c.request.rect = {0, 5, 64, 5};
             c.faults.fail(Op::FillWorld, 24);
         }, 24, Output::Zero, {"acquireSuite"}},
        {"output of width 0", [](auto& c) {
             // The request is not empty here, but the output has no pixels, so even the fill is
             // left out.
             c.allocateOutput({0, 0, 0, 10});
             c.request.rect = {0, 0, 64, 48};
         }, 0, Output::Zero, {"acquireSuite", "fillWorld"}},
        {"float sampling suite refused", [](auto& c) {
             c.faults.suite(KX_SAMPLINGFLOAT_SUITE, 1, SuiteMode::Refused);
         }, ErrInternal, Output::Copy, {"iterateWorld"}, Depth::Float},
        {"renders", [](auto&) {}, 0, Output::Warped, {}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        CallLog log;
        const simhost::RenderSettings settings = loggedSettings(log, c.depth, true);
        auto pre = host->prepare(CmdSmartPreRender, &layer, settings);
        // The smart render is prepared from this command's results, so the pre-render has to
        // succeed without faults first; arrange is applied only to the second command.
        ASSERT_TRUE(host->run(*pre).ok());
        auto cmd = host->prepareSmartRender(*pre);
        c.arrange(*cmd);
        const simhost::CommandOutcome outcome = host->run(*cmd);
        check(c, *cmd, log, outcome, *cmd->layer);
    }
}

TEST_F(RenderFaults, SmartPreRender) {
    // The field layerCheckouts counts attempts, failed ones included: 1 when the probe fails, 2
    // when the real checkout does. The field written tells whether the result rectangles were
    // filled in.
    struct Case {
        const char* name;
        std::function<void(simhost::Command&)> arrange;
        KxErr expected;
        std::size_t layerCheckouts;
        bool written;
    };
    const Case cases[] = {
        {"probe fails", [](auto& c) { c.faults.fail(Op::CheckoutLayer, 25, 1); }, 25, 1, false},
        {"real checkout fails", [](auto& c) { c.faults.fail(Op::CheckoutLayer, 26, 2); }, 26, 2,
         false},
        {"refused parameter reads give a zero box", [](auto& c) {
             c.faults.fail(Op::CheckoutParam);
         }, 0, 2, true},
        {"no suite broker", [](auto& c) { c.input.suiteBroker = nullptr; }, ErrInternal, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallLog log;
        simhost::RenderSettings settings;
        settings.smart = true;
        settings.log = &log;
        auto cmd = host->prepare(CmdSmartPreRender, &layer, settings);
        // Marker values no case would produce: if maxResultRect still reads 1, 2, 3, 4 afterwards,
        // the command did not write it.
        cmd->preRenderOutput.resultRect = cmd->preRenderOutput.maxResultRect = {1, 2, 3, 4};
        c.arrange(*cmd);
        const simhost::CommandOutcome outcome = host->run(*cmd);
        EXPECT_EQ(outcome.code, c.expected);
        EXPECT_TRUE(outcome.balance.clean()) << outcome.balance.describe();
        EXPECT_EQ(log.count("checkoutLayer"), c.layerCheckouts);
        const Rect& max = cmd->preRenderOutput.maxResultRect;
        const bool written = !(max.left == 1 && max.top == 2 && max.right == 3 && max.bottom == 4);
        EXPECT_EQ(written, c.written);
        if (c.written) {
            EXPECT_EQ(max.right, 64); // the layer itself: a zero drag grows nothing
            EXPECT_EQ(max.bottom, 48);
        }
    }
}

TEST_F(RenderFaults, ReleaseAfterAnErrorWithTableIsTheWorldSuitesOnly) {
    CallLog log;
    simhost::RenderSettings settings;
    settings.log = &log;
    auto cmd = host->prepare(CmdRender, &layer, settings);
    cmd->faults.suite(KX_WORLD_SUITE, 2, SuiteMode::ErrorWithTable);
    const simhost::CommandOutcome outcome = host->run(*cmd);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.balance.releasesAfterError, 1);
    // One release each for the world, sampling and iterate suites. Only the first follows an
    // acquire that reported an error, hence the 1 above.
    EXPECT_EQ(log.count("releaseSuite"), 3u);
}

} // namespace
} // namespace vresk::render
