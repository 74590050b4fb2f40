// The Windows vresk under Wine against modules that exit, crash or hang, and
// against Ctrl-C: each ends as it does on Linux, with the same kind of message,
// because the module runs in a child vresk.exe inside a job object.
#include "WineRun.h"

#include "support/ModuleEnds.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace wine;

using vresk::testing::EndCase;

// As the Linux cases, but the time limit leaves Wine room to start a process.
const EndCase EndCases[] = {
    {"exit-load", "load", "ended the host's process (exit status 0)", "while loading it",
     "ended the process (exit status 0)"},
    {"hang-load", "load", "did not finish within 5 s", "while loading it", "did not finish within 5 s"},
    {"exit-render", "render plain 8-bit normal", "ended the host's process (exit status 0)", "while rendering frame",
     "ended the process (exit status 0)"},
    {"hang-render", "render plain 8-bit normal", "did not finish within 5 s", "while rendering frame",
     "did not finish within 5 s"},
    {"crash-render", "render plain 8-bit normal", "crashed the host (access violation, 0xC0000005)",
     "while rendering frame", "crashed (access violation, 0xC0000005)"},
    {"crash-quietly", "render plain 8-bit normal", "crashed the host (access violation, 0xC0000005)",
     "while rendering frame", "crashed (access violation, 0xC0000005)"},
};

TEST(WindowsIsolation, ValidateFailsTheCheckTheModuleEndedAndPrintsTheSummary) {
    NEED_WINDOWS_BUILD();
    Folder folder;
    const std::string module = windowsFixture("fixture_misbehaves.kxfx").string();
    std::vector<std::unique_ptr<WineRun>> runs;
    for (const EndCase& c : EndCases)
        runs.push_back(std::make_unique<WineRun>(
            std::vector<std::string>{"validate", module, "--strictness", "3", "--timeout", "5"}, c.mode, folder.path()));
    for (std::size_t i = 0; i < std::size(EndCases); ++i) {
        const EndCase& c = EndCases[i];
        SCOPED_TRACE(c.mode);
        vresk::testing::expectValidateFailed(runs[i]->wait(), c, "vresk validate ");
    }
}

TEST(WindowsIsolation, RenderSaysWhereTheModuleEndedItAndLeavesNoFile) {
    NEED_WINDOWS_BUILD();
    const std::string module = windowsFixture("fixture_misbehaves.kxfx").string();
    std::vector<std::unique_ptr<Folder>> folders;
    std::vector<std::unique_ptr<WineRun>> runs;
    for (const EndCase& c : EndCases) {
        folders.push_back(std::make_unique<Folder>());
        runs.push_back(std::make_unique<WineRun>(
            std::vector<std::string>{"render", "--module", module, "--frames", "0-3", "--size", "64x64", "-o",
                                     "out.%04d.png", "--timeout", "5", "-q"},
            c.mode, folders.back()->path()));
    }
    for (std::size_t i = 0; i < std::size(EndCases); ++i) {
        const EndCase& c = EndCases[i];
        SCOPED_TRACE(c.mode);
        vresk::testing::expectRenderEnded(runs[i]->wait(), c, *folders[i]);
    }
}

// The well-behaved fixture through the same child: its return is the result.
TEST(WindowsIsolation, AModuleThatBehavesPassesThroughTheChild) {
    NEED_WINDOWS_BUILD();
    Folder folder;
    const std::string module = windowsFixture("fixture_misbehaves.kxfx").string();
    WineRun validate({"validate", module, "--strictness", "3"}, "", folder.path());
    WineRun info({"info", module, "--load"}, "", folder.path());
    WineRun infoExits({"info", module, "--load"}, "exit-load", folder.path());
    const Outcome v = validate.wait();
    EXPECT_EQ(v.code, 0) << v.out << v.err;
    EXPECT_TRUE(contains(v.out, "passed")) << v.out;
    const Outcome i = info.wait();
    EXPECT_EQ(i.code, 0) << i.out << i.err;
    EXPECT_TRUE(contains(i.out, "QN Fixture")) << i.out;
    const Outcome e = infoExits.wait();
    EXPECT_EQ(e.code, 1) << e.out << e.err;
    EXPECT_TRUE(contains(e.err, "the effect module ended the process (exit status 0) while info loaded it")) << e.err;
}

// What the module prints goes to standard error in the child: standard output
// carries vresk's JSON alone, as on Linux.
TEST(WindowsIsolation, WhatAModulePrintsStaysOutOfStandardOutput) {
    NEED_WINDOWS_BUILD();
    Folder folder;
    const std::string module = windowsFixture("fixture_misbehaves.kxfx").string();
    WineRun stats({"render", "--module", module, "--size", "64x64", "-o", "out.png", "--stats", "-q"}, "print-stdout",
                  folder.path());
    WineRun info({"info", module, "--load", "--json"}, "print-stdout", folder.path());
    for (WineRun* run : {&stats, &info}) {
        const Outcome r = run->wait();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "not json")) << r.out;
        EXPECT_EQ(r.out.rfind('{', 0), 0u) << r.out;
        EXPECT_TRUE(contains(r.err, "printed by the module")) << r.err;
    }
}

// Ctrl-C reaches vresk.exe as Wine passes SIGINT on: 130, as on Linux, and the
// child with the module hanging in it ends too (its job ends with vresk). The
// signal waits for the child: Wine drops a SIGINT that comes while it is still
// starting a program (exit status 0).
TEST(WindowsIsolation, CtrlCEndsTheRenderAndItsChild) {
    NEED_WINDOWS_BUILD();
    // deaf-render ignores Ctrl-C itself: only the job ends it.
    for (const char* mode : {"hang-render", "deaf-render"}) {
        SCOPED_TRACE(mode);
        // The module under a path of this run's own, which both processes carry
        // on their command lines: no other run (of this test or another's) counts.
        Folder folder;
        const fs::path module = folder.path() / (std::string(mode) + "-ctrl-c.kxfx");
        fs::copy_file(windowsFixture("fixture_misbehaves.kxfx"), module);
        const std::string marker = module.string();
        WineRun run({"render", "--module", marker, "--size", "64x64", "--timeout", "0", "-q", "--stats"}, mode,
                    folder.path());
        // The parent and its child are both up once two processes carry the
        // marker. The module hangs, so a run that ends first has failed; the
        // bound only keeps a broken build from holding the suite.
        bool ended = false;
        ASSERT_TRUE(waitUntil([&] { return (ended = run.endsWithin(std::chrono::milliseconds(0))) ||
                                           processesWith(marker) >= 2; },
                              std::chrono::seconds(300)));
        if (ended) {
            const Outcome early = run.wait();
            FAIL() << "ended before its child was up: " << early.code << "\n" << early.err;
        }
        kill(run.pid(), SIGINT);
        const Outcome r = run.wait();
        EXPECT_EQ(r.code, 130) << r.err;
        // The job ends the child before vresk.exe returns; Wine may take a moment
        // to reap it. A child outside the job would hang for ever.
        EXPECT_TRUE(waitUntil([&] { return processesWith(marker) == 0; }, std::chrono::seconds(120)))
            << "the child outlived vresk.exe";
    }
}

} // namespace
