// How a child's end is told apart: returned, exited, crashed, silent too long.
#include <simhost/ChildProcess.h>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using How = simhost::ChildEnd::How;

TEST(ChildProcess, EveryWayOfEndingIsToldApart) {
    // What code holds depends on how: the returned value, the exit status, the signal's number, or
    // 0 for a timeout.
    struct Case {
        const char* what;
        std::function<int()> work;
        How how;
        int code;
    };
    const Case cases[] = {
        {"returns 3", [] { return 3; }, How::Returned, 3},
        {"returns 0", [] { return 0; }, How::Returned, 0},
        // Status 0 without returning is no success.
        {"exits 0", []() -> int { ::_exit(0); }, How::Exited, 0},
        {"exits 7", []() -> int { ::_exit(7); }, How::Exited, 7},
        {"crashes", []() -> int { std::raise(SIGSEGV); return 0; }, How::Signalled, SIGSEGV},
        {"aborts", []() -> int { std::abort(); }, How::Signalled, SIGABRT},
        {"hangs", []() -> int { for (;;) pause(); }, How::TimedOut, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The work runs in a child process, so the crash and the abort do not end the test itself.
        // Only the hanging case uses up the 0.3 seconds.
        const simhost::ChildEnd end = simhost::runInChild(c.work, 0.3);
        EXPECT_EQ(end.how, c.how);
        EXPECT_EQ(end.code, c.code);
    }
}

TEST(ChildProcess, NotesArriveInOrderAndKeepTheClockFromRunningOut) {
    std::vector<std::string> seen;
    const simhost::ChildEnd end = simhost::runInChild(
        [] {
            // Longer than the limit in all, never longer between two notes.
            for (int i = 0; i < 6; ++i) {
                // Six notes 0.1 s apart take 0.6 s against a limit of 0.4 s, so the child survives
                // only if each note restarts the clock. The line break has to arrive as a space,
                // one note making one line.
                simhost::childNote("step " + std::to_string(i) + "\nwith a line break");
                ::usleep(100000);
            }
            return 0;
        },
        0.4, [&](const std::string& line) { seen.push_back(line); });
    EXPECT_EQ(end.how, How::Returned);
    // An ASSERT, because seen[5] is read next.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[5], "step 5 with a line break");
    EXPECT_EQ(end.lastNote, "step 5 with a line break");
}

TEST(ChildProcess, TheClockStopsWhenToldTo) {
    // Changed by the note callback and read by the last one, both in the parent: after "writing"
    // it is false, and the child may sleep 0.6 s past a limit of 0.2 s.
    bool running = true;
    const simhost::ChildEnd end = simhost::runInChild(
        [] {
            simhost::childNote("writing");
            ::usleep(600000);
            return 0;
        },
        0.2, [&](const std::string& line) { running = line != "writing"; }, [&] { return running; });
    EXPECT_EQ(end.how, How::Returned);
}

} // namespace
