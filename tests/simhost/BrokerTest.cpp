// The suite broker: exact names and versions, the held count and its report,
// the three ways a suite can be withheld, and the world suite's formats.
#include "TestSupport.h"

#include <gmock/gmock.h>

using namespace simhost;
using ::testing::HasSubstr;

namespace {

// The pair of name and version is what a case asks for; known says whether that exact pair must be
// served.
struct NameCase {
    const char* name;
    int32_t version;
    bool known;
};

class SuiteNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SuiteNames, AreMatchedExactlyIncludingCase) {
    const NameCase& k = GetParam();
    simtest::Sandbox box;
    const SuiteBroker* b = box.cmd->input.suiteBroker;
    // A pointer value that is neither null nor a table, and is not dereferenced. Starting from
    // null would hide a refusal that overwrites the caller's pointer with null.
    const void* table = reinterpret_cast<const void*>(0x1);
    const KxErr code = b->acquireSuite(k.name, k.version, &table);
    if (k.known) {
        EXPECT_EQ(code, 0);
        EXPECT_NE(table, nullptr);
        // The release pays back the acquire above; without it the balance check at the end would
        // find the suite still held. For a refused name the same check shows that a failed acquire
        // was not counted.
        EXPECT_EQ(b->releaseSuite(k.name, k.version), 0);
    } else {
        EXPECT_EQ(code, ErrHostUnknownSuite);
        EXPECT_EQ(table, reinterpret_cast<const void*>(0x1)) << "a refusal stores nothing";
    }
    EXPECT_TRUE(box.cmd->balance().clean()) << box.cmd->balance().describe();
}

// The served names differ in their own capitals: Iterate8 has a large I, iterate16 and
// iterateFloat a small one. Swapping either spelling must be refused, as must a trailing space, an
// empty name, and a version one below or above the right one.
INSTANTIATE_TEST_SUITE_P(
    Broker, SuiteNames,
    ::testing::Values(NameCase{"PF World Suite", 2, true}, NameCase{"PF Iterate8 Suite", 1, true},
                      NameCase{"PF iterate16 Suite", 1, true}, NameCase{"PF iterateFloat Suite", 1, true},
                      NameCase{"PF Sampling8 Suite", 1, true}, NameCase{"PF Sampling16 Suite", 1, true},
                      NameCase{"PF SamplingFloat Suite", 1, true},
                      NameCase{"PF Iterate16 Suite", 1, false}, NameCase{"PF IterateFloat Suite", 1, false},
                      NameCase{"PF iterate8 Suite", 1, false}, NameCase{"pf world suite", 2, false},
                      NameCase{"PF World Suite", 1, false}, NameCase{"PF World Suite", 3, false},
                      NameCase{"PF Sampling8 Suite", 2, false}, NameCase{"PF Sampling8 Suite ", 1, false},
                      NameCase{"", 1, false}));

TEST(Broker, CountsWhatIsHeldAndReportsItByName) {
    simtest::Sandbox box;
    const SuiteBroker* b = box.cmd->input.suiteBroker;
    const void* first = nullptr;
    const void* second = nullptr;
    ASSERT_EQ(b->acquireSuite(KX_ITERATE16_SUITE, 1, &first), 0);
    ASSERT_EQ(b->acquireSuite(KX_ITERATE16_SUITE, 1, &second), 0);
    EXPECT_EQ(first, second) << "the same table each time";
    ASSERT_EQ(b->releaseSuite(KX_ITERATE16_SUITE, 1), 0);
    // Two acquires less one release leave a count of 1, reported as one entry for the suite and
    // not one per acquire.
    BalanceReport r = box.cmd->balance();
    ASSERT_EQ(r.suitesHeld.size(), 1u);
    EXPECT_EQ(r.suitesHeld[0].name, KX_ITERATE16_SUITE);
    EXPECT_EQ(r.suitesHeld[0].count, 1);
    EXPECT_THAT(r.describe(), HasSubstr("\"PF iterate16 Suite\" version 1 still held"));
    ASSERT_EQ(b->releaseSuite(KX_ITERATE16_SUITE, 1), 0);
    EXPECT_TRUE(box.cmd->balance().clean());
    // One release too many is a breach of its own.
    EXPECT_EQ(b->releaseSuite(KX_ITERATE16_SUITE, 1), ErrHostNotCheckedOut);
    // The refused release also stays in the books, so a module that ignores the error code is
    // still reported.
    EXPECT_THAT(box.cmd->balance().describe(), HasSubstr("is not held"));
}

TEST(Broker, WithholdsSuitesInTheThreeWaysATestCanAskFor) {
    simtest::Sandbox box;
    // Refused answers with the given code and no table, ZeroNoTable claims success but leaves the
    // pointer null, and ErrorWithTable fails with its code yet hands over a table. A caller has to
    // check both the code and the pointer to survive the three.
    box.cmd->faults.suite(KX_SAMPLING8_SUITE, 1, SuiteMode::Refused, 77)
        .suite(KX_SAMPLING16_SUITE, 1, SuiteMode::ZeroNoTable)
        .suite(KX_SAMPLINGFLOAT_SUITE, 1, SuiteMode::ErrorWithTable, 88);
    const SuiteBroker* b = box.cmd->input.suiteBroker;
    const void* t = nullptr;
    EXPECT_EQ(b->acquireSuite(KX_SAMPLING8_SUITE, 1, &t), 77);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(b->acquireSuite(KX_SAMPLING16_SUITE, 1, &t), 0);
    EXPECT_EQ(t, nullptr);
    // t is still null from the two calls before, so a value other than null here can only have
    // been stored by this call.
    EXPECT_EQ(b->acquireSuite(KX_SAMPLINGFLOAT_SUITE, 1, &t), 88);
    EXPECT_NE(t, nullptr);
    // None of them counts as held; giving back the one that came with a table is
    // tolerated and counted.
    EXPECT_TRUE(box.cmd->balance().clean());
    EXPECT_EQ(b->releaseSuite(KX_SAMPLINGFLOAT_SUITE, 1), 0);
    // A module cannot tell whether a table that came with an error is owed back, so its release
    // returns 0 and goes into a counter of its own instead of being booked as one release too
    // many.
    EXPECT_EQ(box.cmd->balance().releasesAfterError, 1);
    EXPECT_TRUE(box.cmd->balance().clean());
    // Other suites are untouched.
    EXPECT_EQ(b->acquireSuite(KX_ITERATE8_SUITE, 1, &t), 0);
    b->releaseSuite(KX_ITERATE8_SUITE, 1);
}

TEST(Broker, InjectedFaultsHitTheChosenCall) {
    simtest::Sandbox box;
    // Code 9 is planned for the second acquire. The first and third succeed, which shows that the
    // fault strikes once and does not stick.
    box.cmd->faults.fail(Op::AcquireSuite, 9, 2);
    simhost::Command::Scope rearm(*box.cmd); // a Scope re-reads the plan
    const SuiteBroker* b = box.cmd->input.suiteBroker;
    const void* t = nullptr;
    EXPECT_EQ(b->acquireSuite(KX_ITERATE8_SUITE, 1, &t), 0);
    EXPECT_EQ(b->acquireSuite(KX_ITERATE8_SUITE, 1, &t), 9);
    EXPECT_EQ(b->acquireSuite(KX_ITERATE8_SUITE, 1, &t), 0);
    // Two releases for three acquires: the failed one took no hold, and a third release would be
    // one too many.
    b->releaseSuite(KX_ITERATE8_SUITE, 1);
    b->releaseSuite(KX_ITERATE8_SUITE, 1);
    EXPECT_TRUE(box.cmd->balance().clean());
}

TEST(Broker, ServesNoOneOutsideACommand) {
    simtest::Sandbox box;
    const SuiteBroker* b = box.cmd->input.suiteBroker;
    box.scope.reset(); // this thread no longer serves the command
    const void* t = nullptr;
    EXPECT_EQ(b->acquireSuite(KX_ITERATE8_SUITE, 1, &t), ErrHostWrongCommand);
    EXPECT_EQ(t, nullptr);
}

TEST(WorldSuite, ReportsEachDepthAndCanBeToldToLie) {
    simtest::Sandbox box;
    const void* t = nullptr;
    ASSERT_EQ(box.cmd->input.suiteBroker->acquireSuite(KX_WORLD_SUITE, 2, &t), 0);
    auto* ws = static_cast<const WorldSuite*>(t);
    struct Case {
        Depth depth;
        PixelFormat format;
        int32_t flags;
    };
    // The world flags mark 16 bits alone; 8-bit and float worlds both carry 0. Flags therefore
    // cannot tell those two apart, and the format has to come from the suite.
    for (const Case k : {Case{Depth::Bits8, FormatArgb8, 0}, Case{Depth::Bits16, FormatArgb16, WorldFlagDeep},
                         Case{Depth::Float, FormatArgbFloat, 0}}) {
        Image img(3, 3, k.depth);
        PixelFormat f = 0;
        EXPECT_EQ(ws->getPixelFormat(img.world(), &f), 0);
        EXPECT_EQ(f, k.format);
        EXPECT_EQ(img.world()->worldFlags, k.flags);
    }
    Image img(3, 3, Depth::Float);
    PixelFormat f = 0;
    // The table was acquired before this was set, so the override takes effect at the call. The
    // world is still float, and the call still returns 0.
    box.cmd->faults.reportedFormat = FormatUnknown;
    EXPECT_EQ(ws->getPixelFormat(img.world(), &f), 0);
    EXPECT_EQ(f, FormatUnknown);
    // The override is cleared first, so that the next fault is tested by itself.
    box.cmd->faults.reportedFormat.reset();
    box.cmd->faults.formatUnwritten = true;
    // A marker that the call must leave alone: it returns 0 without writing the format, as an
    // effect trusting the code alone would meet it.
    f = 12345;
    EXPECT_EQ(ws->getPixelFormat(img.world(), &f), 0);
    EXPECT_EQ(f, 12345u);
    box.cmd->input.suiteBroker->releaseSuite(KX_WORLD_SUITE, 2);
}

} // namespace
