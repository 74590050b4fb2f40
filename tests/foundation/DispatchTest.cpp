// MainEntry's dispatch and failure mapping, driven through the same dispatch
// function with handler tables that record or throw.
#include "entry/Dispatch.h"
#include "host/Errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vresk::HandlerTable;

// Pointers that fault if anything reads through them.
HostInput* const poisonInput = reinterpret_cast<HostInput*>(uintptr_t{0xDEAD0010});
HostOutput* const poisonOutput = reinterpret_cast<HostOutput*>(uintptr_t{0xDEAD0020});
ParamRecord** const poisonParams = reinterpret_cast<ParamRecord**>(uintptr_t{0xDEAD0030});
World* const poisonWorld = reinterpret_cast<World*>(uintptr_t{0xDEAD0040});
void* const poisonExtra = reinterpret_cast<void*>(uintptr_t{0xDEAD0050});

// One handler invocation as the recording table saw it. The pointers are kept untyped because the
// tests compare addresses and never read through them; an argument the handler does not take is
// stored as null.
struct Call {
    std::string handler;
    const void* input;
    const void* output;
    const void* params;
    const void* fourth; // output world or extra record, where the handler takes one
};

// Handlers are plain function pointers and can capture nothing, so they share their log, their
// result and their action through these namespace variables.
std::vector<Call> calls;
KxErr handlerResult = 0;
std::function<void()> raise; // what every handler of the throwing table does

// The entries fill the table by position, so their order must follow the order of the table's
// fields.
const HandlerTable recordingHandlers{
    [](const HostInput* in, HostOutput* out) -> KxErr {
        calls.push_back({"about", in, out, nullptr, nullptr});
        return handlerResult;
    },
    [](HostOutput* out) -> KxErr {
        // Global setup receives no input record, so null is logged here and the routing test
        // leaves out the input check for this command.
        calls.push_back({"globalSetup", nullptr, out, nullptr, nullptr});
        return handlerResult;
    },
    [](HostInput* in, HostOutput* out, ParamRecord** p) -> KxErr {
        calls.push_back({"paramsSetup", in, out, p, nullptr});
        return handlerResult;
    },
    [](HostInput* in, HostOutput* out, ParamRecord** p, World* w) -> KxErr {
        calls.push_back({"render", in, out, p, w});
        return handlerResult;
    },
    [](HostInput* in, HostOutput* out, ParamRecord** p, PreRenderCall* c) -> KxErr {
        calls.push_back({"smartPreRender", in, out, p, c});
        return handlerResult;
    },
    [](HostInput* in, HostOutput* out, ParamRecord** p, SmartRenderCall* c) -> KxErr {
        calls.push_back({"smartRender", in, out, p, c});
        return handlerResult;
    },
};

// Generic lambdas convert to each handler's function-pointer type.
const auto thrower = [](auto...) -> KxErr {
    // The action is looked up at call time, so a test can change it between dispatches without
    // building a new table. If it returned normally, the handler would answer 0, which no failure
    // case expects.
    raise();
    return 0;
};
const HandlerTable throwingHandlers{thrower, thrower, thrower, thrower, thrower, thrower};

class Dispatch : public ::testing::Test {
protected:
    // Clears what an earlier test left in the shared log and result. The throwing action is not
    // reset here; the test that sets it clears it itself.
    void SetUp() override {
        calls.clear();
        handlerResult = 0;
    }
};

// What the routing test expects for one command: which handler runs, what its fourth argument is,
// and whether its code reaches the caller.
struct Routed {
    int32_t command;
    const char* handler;
    bool passesWorld; // CmdRender passes the output world
    bool passesExtra; // the smart commands pass the extra record
    bool resultFromHandler;
};

// The commands that have a handler. The exception test walks the same table, so a new row is
// covered by both tests.
const Routed routes[] = {
    {CmdAbout, "about", false, false, false},
    {CmdGlobalSetup, "globalSetup", false, false, false},
    {CmdParamsSetup, "paramsSetup", false, false, true},
    {CmdRender, "render", true, false, true},
    {CmdSmartPreRender, "smartPreRender", false, true, true},
    {CmdSmartRender, "smartRender", false, true, true},
};

// The records a command is dispatched with; the handlers see their addresses.
struct Records {
    HostInput input{};
    HostOutput output{};
    ParamRecord* params[5]{};
    World world{};
    PreRenderCall extra{};
    // Passes every record whatever the command, leaving it to the dispatcher to choose which of
    // them the handler receives.
    KxErr dispatch(const HandlerTable& handlers, int32_t command) {
        return vresk::dispatchCommand(handlers, command, &input, &output, params, &world, &extra);
    }
};

TEST_F(Dispatch, EachHandledCommandReachesItsHandlerWithItsArguments) {
    Records records;
    // The names bind by position to the members of Records, so reordering or adding members there
    // must be matched here.
    auto& [input, output, params, world, extra] = records;
    for (const Routed& r : routes) {
        SCOPED_TRACE(r.handler);
        calls.clear();
        // A nonzero code tells a result passed on from the fixed 0 that about and global setup
        // answer with.
        handlerResult = 37;
        const KxErr result = records.dispatch(recordingHandlers, r.command);
        // The log is cleared for each route, so a size of one means this command reached one
        // handler, once. It must stop the test on failure, since the next line reads the first
        // entry.
        ASSERT_EQ(calls.size(), 1u);
        const Call& c = calls[0];
        EXPECT_EQ(c.handler, r.handler);
        EXPECT_EQ(c.output, &output);
        if (r.command != CmdGlobalSetup) {
            EXPECT_EQ(c.input, &input);
        }
        // Relies on the numeric order of the command codes: about and global setup log null
        // params, so their codes must lie below CmdParamsSetup.
        if (r.command >= CmdParamsSetup) {
            EXPECT_EQ(c.params, static_cast<void*>(params));
        }
        if (r.passesWorld) {
            EXPECT_EQ(c.fourth, &world);
        }
        if (r.passesExtra) {
            EXPECT_EQ(c.fourth, &extra);
        }
        // About and global setup always answer 0; the others pass their code on.
        EXPECT_EQ(result, r.resultFromHandler ? 37 : 0);
    }
}

TEST_F(Dispatch, IgnoredCommandsReturnZeroAndReadNothing) {
    const int32_t ignored[] = {-1, 2, 3, 5, 12, 25, 22, 100, INT32_MIN, INT32_MAX};
    for (int32_t command : ignored) {
        SCOPED_TRACE(command);
        // Poisoned records fault when read; null ones too.
        EXPECT_EQ(vresk::dispatchCommand(recordingHandlers, command, poisonInput, poisonOutput, poisonParams,
                                         poisonWorld, poisonExtra),
                  0);
        EXPECT_EQ(vresk::dispatchCommand(recordingHandlers, command, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0);
        // The handlers would answer 0 here as well, since SetUp cleared their result, so only the
        // empty log shows that none of them ran.
        EXPECT_TRUE(calls.empty());
        // The export itself, with the effect's own handlers.
        EXPECT_EQ(MainEntry(command, poisonInput, poisonOutput, poisonParams, poisonWorld, poisonExtra), 0);
        EXPECT_EQ(MainEntry(command, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }
}

struct Failure {
    const char* what;
    std::function<void()> raise;
    KxErr expected;
};

// A catch clause matches integer types exactly, without conversion, so 7u and int64_t{7} are not
// taken for a KxErr and end as the internal error. bad_array_new_length derives from bad_alloc and
// shares its result.
const Failure failures[] = {
    {"std::bad_alloc", [] { throw std::bad_alloc(); }, ErrOutOfMemory},
    {"std::bad_array_new_length", [] { throw std::bad_array_new_length(); }, ErrOutOfMemory},
    {"throwInternalError", [] { vresk::throwInternalError(); }, ErrInternal},
    {"a host code", [] { throw KxErr{-1700}; }, -1700},
    {"code 4 raised as an integer", [] { throw KxErr{4}; }, 4},
    {"INT32_MIN", [] { throw KxErr{INT32_MIN}; }, INT32_MIN},
    // A raised code is a failure; a zero must not turn it into success.
    {"a raised zero", [] { throw KxErr{0}; }, ErrInternal},
    {"std::runtime_error", [] { throw std::runtime_error("boom"); }, ErrInternal},
    {"std::length_error", [] { throw std::length_error("long"); }, ErrInternal},
    {"a text", [] { throw "text"; }, ErrInternal},
    {"an unsigned integer", [] { throw 7u; }, ErrInternal},
    {"a 64-bit integer", [] { throw int64_t{7}; }, ErrInternal},
    {"a double", [] { throw 1.5; }, ErrInternal},
};

TEST_F(Dispatch, EveryExceptionBecomesTheCommandsResult) {
    Records records;
    for (const Failure& f : failures) {
        raise = f.raise;
        // About and global setup are included although their normal result is dropped: an
        // exception from them must still reach the caller as a code.
        for (const Routed& r : routes) {
            SCOPED_TRACE(std::string(f.what) + " in " + r.handler);
            EXPECT_EQ(records.dispatch(throwingHandlers, r.command), f.expected);
        }
    }
    // The action outlives the test at namespace scope, so it is dropped here.
    raise = nullptr;
}

TEST_F(Dispatch, MainEntryRunsTheEffectsIdentityHandlers) {
    HostOutput output{};
    // A bit set beforehand shows that the flags are merged and not overwritten: 1 combined with
    // 0x02000040 gives the 0x02000041 expected below.
    output.capabilityFlags = 1;
    EXPECT_EQ(MainEntry(CmdGlobalSetup, nullptr, &output, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(output.effectVersion, 0x000D0600u);
    EXPECT_EQ(output.capabilityFlags, 0x02000041u);
    EXPECT_EQ(output.capabilityFlags2, 0x08001400u);
}

} // namespace
