// Parameters over time: keyframe interpolation, checkout values at the asked time
// and downsample, the check-in books, and the definitions addParam must refuse.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <cstring>

using namespace simhost;
using ::testing::HasSubstr;

namespace {

TEST(ParamTrack, InterpolatesLinearlyAndHoldsOutsideTheKeys) {
    // Keys are {time, x, y} and are given out of order on purpose, so the track has to put them in
    // order of time itself.
    const ParamTrack t = ParamTrack::keyframed({{2.0, 30.0, -4.0}, {0.0, 10.0, 0.0}, {1.0, 20.0, 4.0}});
    struct Case {
        double time, x, y;
    };
    // At 0.25, between (10, 0) and (20, 4), x is 10 + 0.25 * 10 = 12.5 and y is 0.25 * 4 = 1. At
    // 1.5, y is halfway from 4 to -4, so 0. Times -5 and 99 take the first and last key.
    for (const Case k : {Case{-5.0, 10, 0}, Case{0.0, 10, 0}, Case{0.25, 12.5, 1}, Case{1.0, 20, 4},
                         Case{1.5, 25, 0}, Case{2.0, 30, -4}, Case{99.0, 30, -4}}) {
        EXPECT_DOUBLE_EQ(t.at(k.time).x, k.x) << "at " << k.time;
        EXPECT_DOUBLE_EQ(t.at(k.time).y, k.y) << "at " << k.time;
    }
    EXPECT_DOUBLE_EQ(ParamTrack::constant(7.5).at(123.0).x, 7.5);
    EXPECT_THROW(ParamTrack::keyframed({}), HostError);
    // Two keys at the same time would give that time two values, so they are refused, as is a
    // track with no keys.
    EXPECT_THROW(ParamTrack::keyframed({{1.0, 1.0, 0.0}, {1.0, 2.0, 0.0}}), HostError);
}

// A checkout through the host's own callback, as the effect makes it.
ParamRecord checkout(simtest::Sandbox& box, int32_t index, int32_t time, uint32_t scale,
                     KxErr* code = nullptr) {
    // Zeroed first, so that a refused checkout, which must write nothing, can be recognised by its
    // zeros.
    ParamRecord p{};
    // The asked time is time / scale in seconds: 24 over 24 is one second, 1 over 2 is half a
    // second.
    const KxErr c = box.cmd->input.callbacks.checkoutParam(box.cmd->input.effectRef, index, time, 1, scale, &p);
    if (code) *code = c;
    return p;
}

TEST(Checkout, WritesTheValueAtTheAskedTimeAndDownsample) {
    simtest::Sandbox box;
    box.host->setParam("Shift", ParamTrack::keyframed({{0.0, -10.0}, {2.0, 30.0}}));
    box.host->setParam("Anchor", ParamTrack::keyframed({{0.0, 100.0, 50.0}, {1.0, 200.0, 150.0}}));
    ParamRecord s = checkout(box, 1, 24, 24); // 1 second
    EXPECT_EQ(s.paramType, ParamTypeFixedSlider);
    EXPECT_STREQ(s.paramName, "Shift");
    // Sliders are fixed point with 16 fraction bits. One second lies halfway between -10 and 30,
    // which is 10, stored as 10 * 65536.
    EXPECT_EQ(s.data.slider.sliderValue, 10 * 65536);
    EXPECT_EQ(s.data.slider.validMax, 100 * 65536) << "the definition comes with the value";
    box.cmd->input.callbacks.checkinParam(box.cmd->input.effectRef, &s);
    // Three seconds before the first key the track holds -10. The record is a temporary and is not
    // checked in, so it counts among the open checkouts at the end.
    EXPECT_EQ(checkout(box, 1, -3, 1).data.slider.sliderValue, -10 * 65536);
    // Points reach the effect in buffer pixels at the downsample.
    box.cmd->input.downsampleX = Ratio{1, 2};
    box.cmd->input.downsampleY = Ratio{1, 4};
    ParamRecord p = checkout(box, 2, 1, 2); // half a second
    // At half a second Anchor is (150, 100). The downsample is applied to each axis by itself,
    // giving 150 / 2 = 75 and 100 / 4 = 25.
    EXPECT_EQ(p.data.point.xValue, 75 * 65536);
    EXPECT_EQ(p.data.point.yValue, 25 * 65536);
    // The layer at index 0 holds the layer's world itself.
    ParamRecord layer = checkout(box, 0, 0, 1);
    EXPECT_EQ(layer.paramType, ParamTypeLayer);
    int32_t open = 0;
    // Adds up the counts instead of the entries, because one entry can stand for several
    // checkouts.
    for (const OpenCheckout& c : box.cmd->balance().checkoutsOpen) open += c.count;
    EXPECT_EQ(open, 3); // none of the last three was checked in
}

TEST(Checkout, ReportsCheckoutsNotCheckedInAndCheckinsOfNothing) {
    simtest::Sandbox box;
    ParamRecord a = checkout(box, 1, 0, 1);
    ParamRecord b = checkout(box, 2, 0, 1);
    box.cmd->input.callbacks.checkinParam(box.cmd->input.effectRef, &a);
    // This report is taken between the two check-ins, so it must list parameter 2 alone.
    BalanceReport r = box.cmd->balance();
    ASSERT_EQ(r.checkoutsOpen.size(), 1u);
    EXPECT_EQ(r.checkoutsOpen[0].index, 2);
    EXPECT_THAT(r.describe(), HasSubstr("parameter 2 checked out and not checked in"));
    box.cmd->input.callbacks.checkinParam(box.cmd->input.effectRef, &b);
    EXPECT_TRUE(box.cmd->balance().clean());
    // The same record a second time: its checkout is already closed, so the call fails and also
    // leaves a note in the books.
    EXPECT_EQ(box.cmd->input.callbacks.checkinParam(box.cmd->input.effectRef, &b), ErrHostNotCheckedOut);
    EXPECT_THAT(box.cmd->balance().describe(), HasSubstr("was not checked out"));
}

TEST(Checkout, ARefusedCheckoutMayBeCheckedInAndWritesNothing) {
    simtest::Sandbox box;
    box.cmd->faults.fail(Op::CheckoutParam, 321);
    Command::Scope rearm(*box.cmd);
    KxErr code = 0;
    ParamRecord p = checkout(box, 1, 0, 1, &code);
    EXPECT_EQ(code, 321);
    EXPECT_EQ(p.data.slider.sliderValue, 0);
    // A refused checkout may still be checked in without an error, so an effect can pair the two
    // calls without first looking at the checkout's result. This differs from checking in twice,
    // which is an error.
    EXPECT_EQ(box.cmd->input.callbacks.checkinParam(box.cmd->input.effectRef, &p), 0);
    EXPECT_TRUE(box.cmd->balance().clean()) << box.cmd->balance().describe();
}

TEST(Checkout, RefusesBadIndicesAndTimeScales) {
    simtest::Sandbox box;
    KxErr code = 0;
    // The fixture has parameters 0 to 2, so 3 is the first index past the end.
    for (int32_t index : {-1, 3, 1000}) {
        checkout(box, index, 0, 1, &code);
        EXPECT_EQ(code, ErrHostBadArgument) << index;
    }
    // A time scale of zero would mean dividing by zero to get the time.
    checkout(box, 1, 0, 0, &code);
    EXPECT_EQ(code, ErrHostBadArgument);
    // Three bad indices and one bad scale: each refusal is noted once, and none of them leaves a
    // checkout open.
    EXPECT_EQ(box.cmd->balance().violations.size(), 4u);
    EXPECT_TRUE(box.cmd->balance().checkoutsOpen.empty());
}

// A definition that passes every check, from which each case below spoils one thing. The valid
// range is -10 to 10, the slider's own range 0 to 5 lies inside it, and default and value are both
// 1.
ParamRecord goodSlider() {
    ParamRecord p{};
    p.paramId = 1;
    p.paramType = ParamTypeFixedSlider;
    std::strcpy(p.paramName, "Amount");
    p.data.slider.validMin = -10 << 16;
    p.data.slider.validMax = 10 << 16;
    p.data.slider.sliderMin = 0;
    p.data.slider.sliderMax = 5 << 16;
    p.data.slider.defaultValue = p.data.slider.sliderValue = 1 << 16;
    return p;
}

struct DefinitionCase {
    const char* what;
    // The index is passed by reference beside the record because two of the cases spoil the index
    // and leave the record sound.
    void (*spoil)(ParamRecord&, int32_t& index);
    const char* reported;
};

class AddParam : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(AddParam, RefusesAndReportsEveryUnsoundDefinition) {
    const DefinitionCase& k = GetParam();
    // addParam is served during parameter setup; under another command it would be refused for
    // that reason and the definition would not be put to the test.
    simtest::Sandbox box(CmdParamsSetup);
    ParamRecord p = goodSlider();
    int32_t index = -1;
    k.spoil(p, index);
    // Besides the error code, the books must name the particular fault, and nothing of the refused
    // record may be kept.
    EXPECT_EQ(box.cmd->input.callbacks.addParam(box.cmd->input.effectRef, index, &p), ErrHostBadArgument);
    EXPECT_THAT(box.cmd->balance().describe(), HasSubstr(k.reported));
    EXPECT_TRUE(box.cmd->addedParams().empty());
}

// Limits are crossed by one step where possible: default 11 and value -11 against a valid range of
// -10 to 10. Filling all 32 bytes of a text leaves no room for the closing zero. Swapping the
// valid limits also puts the default outside them, yet the report must mention the swapped limits.
INSTANTIATE_TEST_SUITE_P(
    Definitions, AddParam,
    ::testing::Values(
        DefinitionCase{"index0", [](ParamRecord&, int32_t& i) { i = 0; }, "index 0 instead of -1"},
        DefinitionCase{"index1", [](ParamRecord&, int32_t& i) { i = 1; }, "index 1 instead of -1"},
        DefinitionCase{"unterminated", [](ParamRecord& p, int32_t&) { std::memset(p.paramName, 'x', 32); },
                       "not terminated within 32 bytes"},
        DefinitionCase{"empty", [](ParamRecord& p, int32_t&) { p.paramName[0] = 0; }, "empty name"},
        DefinitionCase{"type", [](ParamRecord& p, int32_t&) { p.paramType = 3; }, "unknown parameter type 3"},
        DefinitionCase{"layer", [](ParamRecord& p, int32_t&) { p.paramType = ParamTypeLayer; }, "layer"},
        DefinitionCase{"default", [](ParamRecord& p, int32_t&) { p.data.slider.defaultValue = 11 << 16; },
                       "default outside the valid range"},
        DefinitionCase{"value", [](ParamRecord& p, int32_t&) { p.data.slider.sliderValue = -11 << 16; },
                       "value outside the valid range"},
        DefinitionCase{"valid", [](ParamRecord& p, int32_t&) { std::swap(p.data.slider.validMin, p.data.slider.validMax); },
                       "validMin above validMax"},
        DefinitionCase{"slider", [](ParamRecord& p, int32_t&) { p.data.slider.sliderMax = 20 << 16; },
                       "slider range outside the valid range"},
        DefinitionCase{"text", [](ParamRecord& p, int32_t&) { std::memset(p.data.slider.unitText, 'u', 32); },
                       "slider text not terminated"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(AddParamRules, CopiesSoundDefinitionsAndServesOnlyParameterSetup) {
    simtest::Sandbox box(CmdParamsSetup);
    ParamRecord p = goodSlider();
    ASSERT_EQ(box.cmd->input.callbacks.addParam(box.cmd->input.effectRef, -1, &p), 0);
    std::strcpy(p.paramName, "Changed"); // the host took its copy during the call
    ASSERT_EQ(box.cmd->addedParams().size(), 1u);
    EXPECT_STREQ(box.cmd->addedParams()[0].paramName, "Amount");
    EXPECT_TRUE(box.cmd->balance().clean());

    simtest::Sandbox render(CmdRender);
    // The record is still sound, so the refusal comes from the command being a render and not from
    // the definition.
    EXPECT_EQ(render.cmd->input.callbacks.addParam(render.cmd->input.effectRef, -1, &p), ErrHostWrongCommand);
}

TEST(SetParam, ChecksNamesKindsAndRanges) {
    auto host = simtest::goodHost();
    EXPECT_THROW(host->setParam("Nope", ParamTrack::constant(1.0)), HostError);
    // One above Shift's upper limit of 100; the lower limit of -100 is accepted further down, so
    // that bound is inclusive.
    EXPECT_THROW(host->setParam("Shift", ParamTrack::constant(101.0)), HostError);
    // A second component makes sense for a point, not for a slider.
    EXPECT_THROW(host->setParam("Shift", ParamTrack::constant(1.0, 2.0)), HostError);
    EXPECT_NO_THROW(host->setParam("Shift", ParamTrack::constant(-100.0)));
    // Points may lie far outside the layer, so no range is applied here.
    EXPECT_NO_THROW(host->setParam("Anchor", ParamTrack::constant(-5000.0, 7.0)));
    // Index 0 is the input layer, which takes no numeric track.
    EXPECT_THROW(host->setParam(0, ParamTrack::constant(1.0)), HostError);
}

} // namespace
