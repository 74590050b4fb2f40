// vresk against modules that lie about how they ended, against interruptions, and
// against names and bytes chosen to do harm: runs of the built command.
#include "support/Files.h"
#include "support/ImageFixtures.h"
#include "support/ModuleEnds.h"
#include "support/Run.h"
#include "support/SmallDisk.h"
#include "imageio/ImageFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace vresk {
namespace {

namespace fs = std::filesystem;
using testing::SmallDisk;
using testing::TempFolder;

// A sanitizer reserves far more address space than a limit on it allows.
// Found here, not taken from the host, so that a host that wrongly sets no
// limit is caught rather than skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces a sanitizer with the __SANITIZE_ macros tested above, Clang through __has_feature.
// The inner #if stands on its own line because a preprocessor without __has_feature could not
// parse a call to it, even behind a failed defined() on the same line.
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

// The order of these three matters: objects at namespace scope are initialised from top to bottom
// within one file, and both module paths are built from Fixtures.
const fs::path Fixtures = FIXTURE_DIR;
const std::string Misbehaves = (Fixtures / "fixture_misbehaves.kxfx").string();
const std::string HostileBytes = (Fixtures / "fixture_hostile_bytes.kxfx").string();

using testing::contains;
using testing::Outcome;
using testing::slurp;

// The fixture module reads VRESK_HOSTILE to choose how to misbehave; the test's
// own setting never leaks into a run.
testing::RunOptions hostile(const std::string& mode) {
    testing::RunOptions options;
    // An empty mode stores nullopt and not an empty string, so the entry for VRESK_HOSTILE is
    // there in both cases. The second arm is wrapped in std::optional because nullopt and a plain
    // string have no common type for the conditional to yield.
    options.env["VRESK_HOSTILE"] = mode.empty() ? std::nullopt : std::optional<std::string>(mode);
    return options;
}

// A run of vresk with VRESK_HOSTILE set to `mode`; pid() to signal it.
class Process : public testing::Process {
public:
    // `extraEnv` is added to the environment ("NAME=VALUE"); `prefix` runs vresk
    // through another program (setpriv, say).
    explicit Process(std::vector<std::string> args, const std::string& mode = "",
                     const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& prefix = {})
        : testing::Process(command(std::move(args), prefix), options(mode, extraEnv)) {}

private:
    // Static, like options() below, because both run while the arguments of the base constructor
    // are being evaluated, before there is an object. The prefix goes in front of the finished
    // command: with AsNobody the result is "setpriv --reuid=65534 ... vresk render ...". setpriv
    // replaces itself with the program it starts, so pid() still names vresk.
    static std::vector<std::string> command(std::vector<std::string> args, const std::vector<std::string>& prefix) {
        args = testing::vreskCommand(std::move(args));
        args.insert(args.begin(), prefix.begin(), prefix.end());
        return args;
    }
    static testing::RunOptions options(const std::string& mode, const std::vector<std::string>& extraEnv) {
        testing::RunOptions o = hostile(mode);
        // Splits at the first '=', so a value may hold further ones: "A=b=c" sets A to "b=c". An
        // entry must contain an '='. These are applied after hostile(), so an entry named
        // VRESK_HOSTILE would override the mode.
        for (const std::string& e : extraEnv) o.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
        return o;
    }
};

// For tests that need just the result: it returns once vresk has ended. A test that has to signal
// vresk, look at its children or overlap several runs uses Process instead.
Outcome vresk(std::vector<std::string> args, const std::string& mode = "") {
    return testing::vresk(std::move(args), hostile(mode));
}

// Every line parses as JSON (nlohmann refuses text that is not UTF-8).
std::vector<nlohmann::json> jsonLines(const std::string& text) {
    // A line that does not parse, an empty one included, throws out of here and fails the calling
    // test unless that test catches it. Empty text gives an empty vector, so callers check the
    // size before they use back() or an index. The newline that ends the last line adds no extra
    // entry.
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// ------------------------------------------------------------ modules that end the process

using testing::EndCase;

// The "1 s" in the hanging cases is the --timeout 1 that both tests below pass, so the two must
// change together. Texts that end in "(SIGSEGV" leave the bracket open so that whatever follows
// the signal's name is not pinned down. The mode goes into VRESK_HOSTILE, and the check names the
// validator's check expected to fail.
const EndCase EndCases[] = {
    {"exit-load", "load", "ended the host's process (exit status 0)", "while loading it", "ended the process (exit status 0)"},
    {"hang-load", "load", "did not finish within 1 s", "while loading it", "did not finish within 1 s"},
    {"exit-render", "render plain 8-bit normal", "ended the host's process (exit status 0)", "while rendering frame",
     "ended the process (exit status 0)"},
    {"hang-render", "render plain 8-bit normal", "did not finish within 1 s", "while rendering frame",
     "did not finish within 1 s"},
    {"crash-render", "render plain 8-bit normal", "crashed the host (SIGSEGV", "while rendering frame",
     "crashed (SIGSEGV"},
};

TEST(HostileModules, ValidateFailsTheCheckTheModuleEndedAndFlushesTheReport) {
    // All at once: the hanging ones wait out their time limit side by side.
    std::vector<std::unique_ptr<Process>> texts, jsons;
    // Ten runs are started here, a text and a JSON one for each of the five cases, before the loop
    // below waits for the first. Both vectors are filled in the order of EndCases, which is what
    // lets texts[i] and jsons[i] be matched with EndCases[i].
    for (const EndCase& c : EndCases) {
        texts.push_back(std::make_unique<Process>(
            std::vector<std::string>{"validate", Misbehaves, "--strictness", "3", "--timeout", "1"}, c.mode));
        jsons.push_back(std::make_unique<Process>(
            std::vector<std::string>{"validate", Misbehaves, "--strictness", "3", "--timeout", "1", "--json"}, c.mode));
    }
    for (std::size_t i = 0; i < std::size(EndCases); ++i) {
        const EndCase& c = EndCases[i];
        SCOPED_TRACE(c.mode);
        // The command the report must offer for repeating the failed check. It spells out --seed 1
        // although the runs above pass no seed, and quotes the check because its name may hold
        // spaces, as in --only 'render plain 8-bit normal'.
        const std::string replay = "vresk validate " + Misbehaves + " --strictness 3 --seed 1 --only '" + c.check + "'";
        testing::expectValidateFailed(texts[i]->wait(), c, replay);

        const Outcome json = jsons[i]->wait();
        EXPECT_EQ(json.code, 1);
        const std::vector<nlohmann::json> lines = jsonLines(json.out);
        // Needs at least two lines because the next statement indexes size() - 2. The summary
        // comes last and the failed check just before it: with five lines the failure is lines[3]
        // and the summary lines[4]. That position also shows that no further check was reported
        // after the module had ended its process.
        ASSERT_GE(lines.size(), 2u) << json.out;
        const nlohmann::json& failed = lines[lines.size() - 2];
        EXPECT_EQ(failed["check"], c.check);
        EXPECT_EQ(failed["passed"], false);
        EXPECT_EQ(failed["replay"], replay);
        EXPECT_EQ(lines.back()["summary"]["passed"], false);
    }
}

TEST(HostileModules, RenderSaysWhereTheModuleEndedItAndLeavesNoFile) {
    // Declared before the runs so that it is destroyed after them: no folder goes away while a
    // process may still write to it. Every run has a folder of its own, so a file left behind can
    // be pinned on one case.
    std::vector<std::unique_ptr<TempFolder>> folders;
    std::vector<std::unique_ptr<Process>> runs;
    for (const EndCase& c : EndCases) {
        folders.push_back(std::make_unique<TempFolder>());
        runs.push_back(std::make_unique<Process>(
            std::vector<std::string>{"render", "--module", Misbehaves, "--frames", "0-3", "-o",
                                     (*folders.back() / "out.%04d.png").string(), "--timeout", "1", "-q"},
            c.mode));
    }
    for (std::size_t i = 0; i < std::size(EndCases); ++i) {
        const EndCase& c = EndCases[i];
        SCOPED_TRACE(c.mode);
        testing::expectRenderEnded(runs[i]->wait(), c, *folders[i]);
    }
}

// What a module writes into its input, where no guard sees it, stays in its
// own frame: every frame of a still is rendered from a layer of its own, in
// flight at once or one after the other.
TEST(HostileModules, AModuleThatWritesIntoItsInputChangesNoOtherFrame) {
    // Renders four frames with no output file and returns the digests that --stats reports, one
    // per frame. A fatal ASSERT works only in a function that returns void, so the lambda uses
    // EXPECT and leaves it to its callers to assert the count before they index the result.
    const auto digests = [](const std::vector<std::string>& extra, const std::string& mode) {
        std::vector<std::string> args{"render", "--module", Misbehaves, "--path", "plain", "--size", "64x64",
                                      "--frames", "0-3", "--stats", "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome r = vresk(args, mode);
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<std::string> each;
        const nlohmann::json stats = nlohmann::json::parse(r.out);
        for (const auto& d : stats["sha256"]) each.push_back(d.get<std::string>());
        return each;
    };
    // The same render with the module behaving, as the reference. Without it the last check could
    // pass for a module whose writing had no effect at all, since four untouched frames of a still
    // also agree with one another.
    const std::vector<std::string> good = digests({}, "");
    ASSERT_EQ(good.size(), 4u);
    // The first pass leaves the number of threads to vresk, so frames may overlap; the second
    // renders one after the other, where a write that outlived its frame would reach the next. The
    // four frames share one still, so a digest that differs from frame 0's means that a frame
    // started from altered input.
    for (const auto& threads : {std::vector<std::string>{}, std::vector<std::string>{"--threads", "1"}}) {
        const std::vector<std::string> scribbled = digests(threads, "scribble-input");
        ASSERT_EQ(scribbled.size(), 4u);
        EXPECT_NE(scribbled[0], good[0]); // the module's writing shows in its own frame
        for (const std::string& d : scribbled) EXPECT_EQ(d, scribbled[0]);
    }
}

TEST(HostileModules, InfoRunsNoModuleCodeUnlessAskedTo) {
    TempFolder folder;
    // The mode "marker=PATH" has the module create this file from its constructor, so the file's
    // existence is the proof that its code ran. The run without --load must come first, as the
    // second run creates the marker for good.
    const fs::path marker = folder / "constructor-ran";
    const Outcome plain = vresk({"info", Misbehaves}, "marker=" + marker.string());
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_TRUE(contains(plain.out, "QN Fixture"));
    EXPECT_FALSE(fs::exists(marker)) << "info ran the module's code without --load";

    const Outcome loaded = vresk({"info", "--load", Misbehaves}, "marker=" + marker.string());
    EXPECT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(contains(loaded.out, "--load ran the module's code")) << loaded.out;

    // Loaded, a module that ends the process does not pass for a success either.
    const Outcome ended = vresk({"info", "--load", Misbehaves}, "exit-load");
    // The module leaves with status 0, which a caller that just passed on the status would report
    // as success. The run after it is the control: in the same mode, info without --load still
    // succeeds because the constructor does not get to run.
    EXPECT_EQ(ended.code, 1);
    EXPECT_TRUE(contains(ended.err, "the effect module ended the process (exit status 0) while info loaded it"))
        << ended.err;
    EXPECT_EQ(vresk({"info", Misbehaves}, "exit-load").code, 0) << "info without --load ran the constructor";
}

TEST(HostileModules, BytesFromAModuleAreEscapedOnTheTerminalAndValidInJson) {
    // Text output shows a harmful byte as a backslash, an x and two capital hex digits, so the raw
    // ESC, BEL and 0xFF must be absent while their spelled-out forms are present. The doubled
    // backslashes in the expected strings are single ones in the output.
    const Outcome text = vresk({"info", HostileBytes});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "a terminal escape reached the output";
    EXPECT_EQ(text.out.find('\x07'), std::string::npos);
    EXPECT_EQ(text.out.find('\xff'), std::string::npos);
    EXPECT_TRUE(contains(text.out, "QN \\x1B]0;owned\\x07\\x1B[31mFixture\\xFF")) << text.out;
    // The bytes C2 9B are valid UTF-8 for U+009B, a control character that some terminals take as
    // the start of an escape sequence, just like ESC [. Checking for valid UTF-8 alone would let
    // it through, so it has to be escaped as well.
    EXPECT_TRUE(contains(text.out, "https://example.invalid/\\xC2\\x9Bfixture")) << text.out;
    // Line breaks, tabs and direction marks stay on the module's line.
    EXPECT_FALSE(contains(text.out, "\nvresk: fake")) << text.out;
    // 0xC3 opens a two-byte UTF-8 sequence, but a line feed follows it. The byte must be shown on
    // its own and the line feed escaped separately as \x0A; a decoder that took the two as a pair
    // would lose one of them. The direction mark, valid UTF-8, is shown by its code point.
    EXPECT_TRUE(contains(text.out, "Test\\x1B[2J\\xC3\\x0Avresk: fake\\x09\\u202E")) << text.out;

    const Outcome json = vresk({"info", "--json", HostileBytes});
    EXPECT_EQ(json.code, 0) << json.err;
    const nlohmann::json parsed = nlohmann::json::parse(json.out);
    // The escape stays (escaped by JSON); the byte that is not UTF-8 becomes U+FFFD.
    EXPECT_EQ(parsed["propertyList"]["displayName"], "QN \x1b]0;owned\x07\x1b[31mFixture\xEF\xBF\xBD");
    // The same property as in the text run, seen after JSON decoding: the lone 0xC3 has become
    // U+FFFD (EF BF BD), while the line feed, the tab and the direction mark come back unchanged,
    // since JSON can carry them.
    EXPECT_EQ(parsed["propertyList"]["category"], "Test\x1b[2J\xEF\xBF\xBD\nvresk: fake\t\xe2\x80\xae");

    // The validator quotes the property list when registration disagrees with it.
    const Outcome validate = vresk({"validate", HostileBytes, "--strictness", "1"});
    EXPECT_EQ(validate.code, 1);
    EXPECT_TRUE(contains(validate.out, "\\x1B[31mFixture\\xFF")) << validate.out;
    EXPECT_EQ(validate.out.find('\x1b'), std::string::npos) << validate.out;
    EXPECT_FALSE(contains(validate.out, "\nvresk: fake")) << validate.out;
    // jsonLines parses each line, so invalid UTF-8 in the report throws here before the check in
    // the loop is reached. It returns a vector of its own, so the loop does not depend on the
    // temporary Outcome whose text was parsed.
    for (const nlohmann::json& line : jsonLines(vresk({"validate", HostileBytes, "--strictness", "1", "--json"}).out))
        EXPECT_TRUE(line.is_object());

    // A file name that is not UTF-8, in --stats.
    TempFolder folder;
    // Linux file names are bytes, so the file must appear under this exact name, with 0xFF in it.
    // Only the report differs: JSON cannot hold that byte, so "output" names the file with U+FFFD
    // in its place, and a program cannot open the file by the reported name.
    const std::string name = (folder / "out\xff\x1b.png").string();
    const Outcome stats = vresk({"render", "-o", name, "--size", "64x64", "--stats", "-q"});
    EXPECT_EQ(stats.code, 0) << stats.err;
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(nlohmann::json::parse(stats.out)["output"], (folder / "out\xEF\xBF\xBD\x1b.png").string());
}

TEST(HostileModules, WhatAModulePrintsNeverEntersWhatVreskPrintsForPrograms) {
    TempFolder folder;
    // The module prints when loaded and in each render, through the C library and straight to descriptor 1.
    const Outcome stats = vresk({"render", "--module", Misbehaves, "--frames", "0-1", "--size", "64x64", "-o",
                                 (folder / "f.%d.png").string(), "--stats", "-q"},
                                "print-stdout");
    // The two halves belong together: standard output must still be a single JSON document, and
    // the module's text must turn up on standard error. Dropping what the module prints would
    // satisfy the first check and fail the second.
    EXPECT_EQ(stats.code, 0) << stats.err;
    EXPECT_TRUE(nlohmann::json::accept(stats.out)) << stats.out;
    EXPECT_TRUE(contains(stats.err, "printed by the module when rendering")) << "what it printed was lost";
    EXPECT_TRUE(contains(stats.err, "raw bytes from the module")) << stats.err;

    const Outcome info = vresk({"info", "--load", "--json", Misbehaves}, "print-stdout");
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_TRUE(nlohmann::json::accept(info.out)) << info.out;
    EXPECT_TRUE(contains(info.err, "printed by the module when loaded")) << info.err;

    const Outcome validate = vresk({"validate", Misbehaves, "--strictness", "3", "--json"}, "print-stdout");
    EXPECT_EQ(validate.code, 0) << validate.out << validate.err;
    std::vector<nlohmann::json> lines;
    // EXPECT_NO_THROW keeps a parse failure from ending the test without the output that caused
    // it. The vector is then still empty, and the ASSERT that follows stops the test before back()
    // is called on it.
    EXPECT_NO_THROW(lines = jsonLines(validate.out)) << validate.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().contains("summary")) << validate.out;
    EXPECT_TRUE(contains(validate.err, "printed by the module when rendering")) << validate.err;

    // An image on standard output is the image's bytes alone.
    const Outcome image = vresk({"render", "--module", Misbehaves, "--size", "64x64", "-o", "png:-", "-q"},
                                "print-stdout");
    ASSERT_EQ(image.code, 0) << image.err;
    // The captured output goes to a file as it came and is decoded from there. One stray byte of
    // the module's text in front of the PNG signature would make the decoder refuse it, so a width
    // of 64 shows that the image came through alone.
    testing::writeBytes(folder / "sent.png", std::vector<uint8_t>(image.out.begin(), image.out.end()));
    EXPECT_EQ(readImage(folder / "sent.png").width(), 64);
}

// Runs vresk with its standard output a pipe whose reader has already gone, as
// `| head -1` is once head has its line: every write to it fails.
Outcome intoAClosedPipe(const std::vector<std::string>& args, const TempFolder& folder) {
    // The read end is closed before the fork, so neither process holds it. Had the child inherited
    // it, the pipe would still have a reader and vresk's writes would succeed until the pipe was
    // full. If no pipe can be made, the caller gets an empty Outcome, whose missing message fails
    // its checks.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    ::close(fds[0]);
    const std::string err = (folder / "err").string();
    const std::vector<std::string> argv = testing::vreskCommand(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        // Errors go to a file in the caller's folder, which is read after waitpid and so is
        // complete by then. Each call truncates it, so one folder serves a series of commands.
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(e, 2);
        // As a shell starts it.
        std::signal(SIGPIPE, SIG_DFL);
        // execv wants a null-terminated array of char pointers. They point into the strings of
        // argv, which was built before the fork and stays alive until the exec replaces the
        // process. If the exec fails, the child leaves with 127, as a shell reports a command it
        // cannot run.
        std::vector<char*> c;
        for (const std::string& a : argv) c.push_back(const_cast<char*>(a.c_str()));
        c.push_back(nullptr);
        ::execv(c[0], c.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome r;
    // Folds both ways of ending into one number, as a shell does: exit status 1 gives 1, and death
    // by SIGPIPE, signal 13, gives 128 + 13 = 141. The callers' 141 therefore covers a vresk that
    // exits with that status and one that dies of the signal, and the message on standard error is
    // checked separately.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = slurp(err);
    return r;
}

TEST(OwnFaults, EveryCommandWhoseReaderStopsReadingSaysSoAndBlamesNoModule) {
    TempFolder folder;
    const std::string frames = (folder / "f.%d.png").string();
    // None of these names a module, so a message that mentioned one would blame something the user
    // did not choose. The first command is the only one that writes frames to the folder; the
    // check after the loop relies on it.
    const std::vector<std::vector<std::string>> commands = {
        {"render", "--frames", "0-1", "--size", "64x64", "-o", frames, "--stats", "-q"},
        {"render", "--size", "64x64", "-o", "png:-", "-q"},
        {"validate", "--strictness", "3", "--json"},
        {"validate", "--strictness", "3"},
        {"info", "--load", "--json"},
        {"info", "--load"},
    };
    for (const std::vector<std::string>& args : commands) {
        std::string line;
        for (const std::string& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const Outcome r = intoAClosedPipe(args, folder);
        EXPECT_EQ(r.code, 141) << r.err;
        EXPECT_TRUE(contains(r.err, "standard output was closed before all was written")) << r.err;
        EXPECT_FALSE(contains(r.err, "module")) << r.err;
        EXPECT_FALSE(contains(r.err, "crash")) << r.err;
    }
    EXPECT_TRUE(fs::exists(folder / "f.0.png") && fs::exists(folder / "f.1.png")) << "the frames are the work";
}

// ------------------------------------------------------------ a module against its supervisor

// Whether `done` holds within `limit`, looked at every 5 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The condition is looked at before the clock, so one that already holds succeeds even with a
    // limit of zero. The steady clock keeps a change of the system time from stretching or cutting
    // the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether a process is gone (a zombie no one has reaped yet counts as gone).
// With its start time, a pid that now names a later process counts as gone:
// on a busy machine pids come round again within a test.
bool gone(pid_t pid, std::optional<unsigned long long> started = std::nullopt) {
    // The line reads "PID (NAME) STATE PPID ...", and NAME may itself hold spaces and brackets.
    // The last ')' is therefore the one reliable landmark, and the state letter stands two
    // characters after it. No line at all means that the process has gone; a line without that
    // shape counts as still there, so a wait goes on rather than ending too soon.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    if (text[close + 2] == 'Z') return true;
    if (!started) return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Counts to the start time, field 22 of the line. The stream begins at the state, which is
    // field 3, so the first pass reads field 3 and the twentieth reads field 22. The loop needs no
    // body, because the last field read stays in `field`.
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    return field != std::to_string(*started);
}

bool goneWithin(pid_t pid, int seconds, std::optional<unsigned long long> started = std::nullopt) {
    // Like waitUntil, it tests the process first and the clock second, so a process that has
    // already gone is reported as gone even with no time left. Pass the start time where it is
    // known; without it a reused pid looks like the old process still running.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!gone(pid, started))
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

// The children of a process, as the kernel lists them.
std::vector<pid_t> childrenOf(pid_t pid) {
    // The kernel keeps this list per thread, and the path names the main thread, whose id equals
    // the pid. Children started from other threads would not be listed. Once the process has gone
    // the file cannot be opened and the result is empty, so callers collect the children before
    // they kill the parent.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
    return out;
}

TEST(HostileModules, LinesAHostWouldSendAreNoSuccessWhenTheModuleWritesThem) {
    // A module that forged the channel is stopped then and there: the one that
    // hangs afterwards must not be left to run out the time limit.
    const auto stoppedEarly = [](std::chrono::steady_clock::time_point start) {
        // Half of the --timeout 120 given below. A run that waited out its limit would take at
        // least 120 s and fail here, while a slow machine still has a minute for a run that is
        // stopped at once.
        return std::chrono::steady_clock::now() - start < std::chrono::seconds(60);
    };
    // Both modes have to give the same verdict, whether or not the module goes on running after
    // its forged lines. The time is taken anew before the validate run, so each command is
    // measured by itself.
    for (const char* mode : {"forge-done", "forge-hang"}) {
        SCOPED_TRACE(mode);
        TempFolder folder;
        auto start = std::chrono::steady_clock::now();
        const Outcome render = vresk({"render", "--module", Misbehaves, "--frames", "0-3", "-o",
                                      (folder / "f.%d.png").string(), "--timeout", "120", "-q"},
                                     mode);
        EXPECT_TRUE(stoppedEarly(start)) << "left running until --timeout 120";
        EXPECT_EQ(render.code, 1) << render.err;
        EXPECT_TRUE(contains(render.err, "wrote into vresk's progress channel")) << render.err;
        EXPECT_TRUE(contains(render.err, "while rendering frame")) << render.err;
        // A forged report of success must not publish anything: neither a finished frame nor a
        // temporary file may be in the folder, although the module claimed to be done.
        EXPECT_EQ(folder.entries(), std::vector<std::string>{}) << render.err;

        start = std::chrono::steady_clock::now();
        const Outcome validate = vresk({"validate", Misbehaves, "--strictness", "3", "--timeout", "120"}, mode);
        EXPECT_TRUE(stoppedEarly(start)) << "left running until --timeout 120";
        EXPECT_EQ(validate.code, 1) << validate.out;
        // The validator names the channel as the host's where render calls it vresk's, so the two
        // expected texts differ on purpose. The failure belongs to the check that was running when
        // the lines arrived.
        EXPECT_TRUE(contains(validate.out, "FAIL  L3  render plain 8-bit normal: the module wrote into the host's "
                                           "progress channel"))
            << validate.out;
        EXPECT_TRUE(contains(validate.out, "the module FAILED validation")) << validate.out;
    }
}

TEST(HostileModules, AModuleThatSilencesTheChannelStillMeetsTheTimeLimit) {
    TempFolder folder;
    // Both runs are started before either is waited for, so their limits of one second pass side
    // by side. A channel that has gone quiet must be taken neither for the end of the work nor for
    // a reason to wait without limit.
    Process render({"render", "--module", Misbehaves, "--frames", "0-3", "-o", (folder / "f.%d.png").string(),
                    "--timeout", "1", "-q"},
                   "close-hang");
    Process validate({"validate", Misbehaves, "--strictness", "3", "--timeout", "1"}, "close-hang");
    const Outcome r = render.wait();
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "did not finish within 1 s")) << r.err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{}) << r.err;
    const Outcome v = validate.wait();
    EXPECT_EQ(v.code, 1) << v.out;
    EXPECT_TRUE(contains(v.out, "did not finish within 1 s")) << v.out;
}

TEST(HostileModules, WhatAModuleLeavesRunningEndsWithTheRun) {
    TempFolder folder, logs;
    // Kept in a second folder because the list of the output folder is compared exactly below, and
    // a file of pids in it would break that comparison.
    const fs::path pids = logs / "pids";
    const Outcome render = vresk({"render", "--module", Misbehaves, "--frames", "0-2", "--size", "64x64", "-o",
                                  (folder / "f.%d.png").string(), "-q"},
                                 "background=" + pids.string());
    EXPECT_EQ(render.code, 0) << render.err;
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"f.0.png", "f.1.png", "f.2.png"}));
    const Outcome validate =
        vresk({"validate", Misbehaves, "--strictness", "3", "--timeout", "30"}, "background=" + pids.string());
    EXPECT_EQ(validate.code, 0) << validate.out;
    EXPECT_TRUE(contains(validate.out, "the module passed")) << validate.out;
    std::ifstream in(pids);
    int count = 0;
    long pid = 0;
    unsigned long long started = 0;
    // The file holds pairs of pid and start time. Passing both on matters here: the processes of
    // the render had the whole validate run in which to end, long enough for a pid to be given to
    // something else, which would look like a process that outlived vresk.
    for (; in >> pid >> started; ++count)
        EXPECT_TRUE(goneWithin(static_cast<pid_t>(pid), 5, started)) << pid << " outlived vresk";
    // Guards against an empty proof: with no pids in the file the loop above checks nothing and
    // would pass. Both runs were given the same file.
    EXPECT_GE(count, 4);
}

TEST(HostileModules, TheModulesProcessDiesWithVreskKilledOutright) {
    for (const char* command : {"render", "validate"}) {
        SCOPED_TRACE(command);
        TempFolder folder;
        // --timeout 0 switches the limit off, so no timer can be what ends the hanging module.
        // That leaves the death of vresk as the cause, and vresk gets SIGKILL, which it cannot
        // catch to clean up.
        Process run(std::string(command) == "render"
                        ? std::vector<std::string>{"render", "--module", Misbehaves, "-o",
                                                   (folder / "f.png").string(), "--timeout", "0", "-q"}
                        : std::vector<std::string>{"validate", Misbehaves, "--timeout", "0"},
                    "hang-render");
        // The child's pid must be read while vresk lives, since its entry in /proc goes with it.
        // The loop gives vresk up to 30 s to start the child, and the assertion after it stops the
        // test if there is not exactly one, before children[0] is used.
        std::vector<pid_t> children;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((children = childrenOf(run.pid())).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(children.size(), 1u);
        // At a moment of its own: loading, or hung in its render.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(run.pid(), SIGKILL);
        // wait() reports a death by signal as 128 plus its number, here 128 + 9 = 137. The test is
        // not the parent of the module's process and cannot reap it, which is why goneWithin
        // accepts a zombie.
        EXPECT_EQ(run.wait().code, 128 + SIGKILL);
        EXPECT_TRUE(goneWithin(children[0], 5)) << "the module's process outlived vresk";
    }
}

// ------------------------------------------------------------ messages

TEST(HostileModules, ModulesThatCannotBeLoadedSaySo) {
    TempFolder folder;
    fs::create_directory(folder / "folder.kxfx");
    testing::writeBytes(folder / "text.kxfx", {'h', 'e', 'l', 'l', 'o', '\n'});
    // A Windows DLL's headers: the DOS stub pointing at a PE header for x86-64.
    std::vector<uint8_t> pe(512, 0);
    // Offset 0x3C of a DOS header holds the offset of the PE header, here 0x80. There stand "PE"
    // and two zero bytes, already in the buffer, and then the machine in little-endian order:
    // 0x64, 0x86 reads as 0x8664, x86-64. The remaining zeros are enough, as the file has to be
    // recognised and not loaded.
    pe[0] = 'M', pe[1] = 'Z', pe[0x3C] = 0x80;
    pe[0x80] = 'P', pe[0x81] = 'E', pe[0x84] = 0x64, pe[0x85] = 0x86;
    testing::writeBytes(folder / "windows.kxfx", pe);
    // The real module with its machine changed to ARM64.
    std::vector<uint8_t> arm = testing::readBytes(MODULE_PATH);
    // Bytes 18 and 19 of an ELF header are the machine, low byte first, and 183 is the number for
    // AArch64. The rest stays a genuine module, so the machine alone can be the reason for the
    // refusal.
    arm[18] = 183, arm[19] = 0;
    testing::writeBytes(folder / "arm.kxfx", arm);
    struct Case {
        const char* file;
        const char* says;
    };
    // missing.kxfx is deliberately not created above. Every file is tried through both commands:
    // render puts the reason on standard error, while validate reports it on standard output as a
    // failed load check of level 1. Both must begin it with the full path of the module.
    for (const Case& c : {Case{"folder.kxfx", "is a folder, not a module file"},
                          Case{"text.kxfx", "is not a module file (neither ELF nor PE)"},
                          Case{"windows.kxfx", "is a 64-bit Windows module (a DLL); this Linux build cannot load it. "
                                               "Run it with the Windows build of vresk under Wine"},
                          Case{"arm.kxfx", "is a module for ARM64 (aarch64); this host runs x86-64 modules"},
                          Case{"missing.kxfx", "no such module file"}}) {
        SCOPED_TRACE(c.file);
        const std::string module = (folder / c.file).string();
        const Outcome render = vresk({"render", "--module", module, "--stats", "-q"});
        EXPECT_EQ(render.code, 1);
        EXPECT_TRUE(contains(render.err, module + ": " + c.says)) << render.err;
        const Outcome validate = vresk({"validate", module, "--strictness", "1"});
        EXPECT_EQ(validate.code, 1);
        EXPECT_TRUE(contains(validate.out, "FAIL  L1  load: " + module + ": " + c.says)) << validate.out;
    }
}

TEST(HostileModules, AModuleNameThatIsAPipeIsRefusedNotReadForEver) {
    TempFolder folder;
    // Opening a pipe for reading waits until someone opens it for writing, and here no one does. A
    // vresk that opened the name without looking at its type would therefore hang before it could
    // report anything.
    const std::string fifo = (folder / "pipe.kxfx").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", fifo}, std::vector<std::string>{"info", "--json", fifo},
          std::vector<std::string>{"render", "--module", fifo, "--stats", "-q"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Process run(args);
        // The kill is needed so that wait() below can return. ADD_FAILURE records the failure
        // without leaving the test, so the process is still reaped and the remaining commands are
        // tried as well.
        if (!run.endsWithin(std::chrono::seconds(20))) {
            ::kill(run.pid(), SIGKILL);
            ADD_FAILURE() << "vresk waited on the pipe";
        }
        const Outcome r = run.wait();
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "is not a regular file")) << r.err;
    }
}

TEST(HostileModules, UsageMistakesAreRefusedBeforeAnyWork) {
    TempFolder folder;
    const std::string input = (folder / "in.png").string();
    ASSERT_EQ(vresk({"render", "-o", input, "--size", "64x64", "-q"}).code, 0);
    // Kept for two uses: to show that rendering a file onto itself changed it, and to put it back
    // afterwards, so that the last checks can tell whether the refusals touched it.
    const std::vector<uint8_t> before = testing::readBytes(input);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Exit status 2 stands for a mistake in the command. In the second case the trace's name is
    // what "out.%d.png" gives for frame 1, a clash that shows only when the pattern is expanded
    // over the frames 0 to 2. In the last, the named check exists but needs a higher strictness,
    // so the message has to say more than that nothing matched.
    const std::vector<Case> cases = {
        {{"render", input, "-o", (folder / "out.png").string(), "--trace", input}, "--trace '" },
        {{"render", input, "-o", (folder / "out.%d.png").string(), "--frames", "0-2", "--trace",
          (folder / "out.1.png").string()},
         "is the output of frame 1"},
        {{"render", "--stats", "--to", "0:1,1", "--to", "3000000000:2,2"}, "frame 3000000000 is beyond the last frame"},
        {{"validate", "--only", "nothing matches this"}, "--only 'nothing matches this' matches no check"},
        {{"validate", "--only", "threads 8-bit", "--strictness", "3"},
         "matches no check at strictness 3 (raise --strictness)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Outcome r = vresk(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
    // The output may be the input: it is read whole first.
    const Outcome same = vresk({"render", input, "-o", input, "--to", "40,20", "-q"});
    EXPECT_EQ(same.code, 0) << same.err;
    // Equal bytes would mean that nothing had been written. The file must also still decode, which
    // it would not if the output had been opened, and so emptied, before the input was read.
    EXPECT_NE(testing::readBytes(input), before);
    EXPECT_NO_THROW(readImage(input));
    testing::writeBytes(input, before);

    // The list of checks comes with the refusal.
    EXPECT_TRUE(contains(vresk({"validate", "--only", "zzz"}).err, "\n  L3  render plain 8-bit normal\n"));
    EXPECT_EQ(testing::readBytes(input), before);
    // The folder is not tidied between the cases, so this one comparison covers the whole table:
    // an out.png, a numbered frame or a trace left by a refused command would show here.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"in.png"});
}

TEST(HostileModules, NamesThatWouldDestroyOrLoseWorkAreRefusedBeforeAnyFrame) {
    TempFolder folder;
    const std::string module = (folder / "mod.kxfx").string();
    // Works on a copy: if a refusal failed to come, the render would overwrite this file and not
    // the built module that other tests use.
    fs::copy_file(MODULE_PATH, module);
    ASSERT_EQ(vresk({"render", "-o", (folder / "x%d.png").string(), "--frames", "0-19", "--size", "64x64", "-q"}).code, 0);
    testing::writeBytes(folder / "one.png", {'o', 'l', 'd'});
    fs::create_symlink("one.png", folder / "l.0.png");
    fs::create_symlink("one.png", folder / "l.1.png");
    fs::create_symlink("mod.kxfx", folder / "m.png");
    // Taken once the frames, links and files above are in place, and compared after each case, so
    // that even a temporary file left by one of them is noticed.
    const std::vector<std::string> before = folder.entries();
    const std::vector<uint8_t> moduleBytes = testing::readBytes(module);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    // The third case needs both patterns expanded: "x1%d.png" gives x10.png for frame 0, and
    // "x%d.png" gives the same name for frame 10, so the first output would destroy an input still
    // to be read. The two links are different names for one file. The last name has 256
    // characters, one more than fits, and gives status 1, as the others give 2.
    const std::vector<Case> cases = {
        {{"render", "--module", module, "--trace", module, "-o", (folder / "t.png").string()}, 2,
         "is the effect module"},
        {{"render", "--module", module, "-o", (folder / "m.png").string(), "--size", "64x64"}, 2,
         "is the effect module"},
        {{"render", (folder / "x%d.png").string(), "-o", (folder / "x1%d.png").string(), "--frames", "0-19"}, 2,
         "the output of frame 0 '" + (folder / "x10.png").string() + "' is the input of frame 10"},
        {{"render", "-o", (folder / "l.%d.png").string(), "--frames", "0-1", "--size", "64x64"}, 2,
         "the outputs of frames 0 and 1 are one file"},
        {{"render", "-o", (folder / "t.png").string(), "--trace", (folder / std::string(256, 't')).string()}, 1,
         "the name is longer than a folder holds (255 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Outcome r = vresk(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_EQ(folder.entries(), before);
    }
    // An unchanged list of names does not show unchanged contents: a write through m.png or a link
    // would leave the list as it was. So the module and the target of the links are compared byte
    // by byte.
    EXPECT_EQ(testing::readBytes(module), moduleBytes);
    EXPECT_EQ(testing::readBytes(folder / "one.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST(HostileModules, AnOutputThatMayNotBeReplacedIsRefusedBeforeAnyFrame) {
    TempFolder folder;
    testing::writeBytes(folder / "f.2.png", {'o', 'l', 'd'});
    // The refusal is expected whoever runs the test. Root may write to a file of mode 0444, so it
    // has to come from the file's bits and not from a failed attempt to open it.
    ASSERT_EQ(::chmod((folder / "f.2.png").c_str(), 0444), 0);
    fs::create_directory(folder / "f.3.png");
    const Outcome r = vresk({"render", "--frames", "0-3", "-o", (folder / "f.%d.png").string(), "--size", "64x64", "-q"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "f.2.png': is read-only; it is not overwritten")) << r.err;
    // Frames 0 and 1 had nothing in their way, and still neither may exist: the outputs of the
    // whole range are checked before the first frame is rendered.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"f.2.png", "f.3.png"}));
    EXPECT_EQ(testing::readBytes(folder / "f.2.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// What runs vresk as the user nobody, and why a test that needs that cannot
// run here (empty where it can): only root gives files away and changes user.
const std::vector<std::string> AsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

std::string cannotRenderAsAnotherUser() {
    // Returns the reason as text and leaves the skipping to the caller, because GTEST_SKIP returns
    // from the function it stands in and must stand in the test itself. Callers declare the text
    // in the if and skip when it is not empty.
    if (::geteuid() != 0) return "needs root: to own or give away files and to render as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "no setpriv (util-linux)";
    return {};
}

TEST(HostileModules, AFileOfAnotherUserIsRefusedThoughItsFolderIsOpenToAll) {
    if (const std::string why = cannotRenderAsAnotherUser(); !why.empty()) GTEST_SKIP() << why;
    TempFolder folder;
    // Anyone may make and rename files here: only the file's own bits keep others out.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    testing::writeBytes(folder / "root.png", {'o', 'l', 'd'});
    ASSERT_EQ(::chmod((folder / "root.png").c_str(), 0644), 0);
    // Runs vresk as nobody through the prefix and waits for it. The same lambda makes the refused
    // run and the accepted one, so the name of the output is all that differs between them.
    auto render = [&](const std::string& name) {
        return Process({"render", "--size", "64x64", "-o", (folder / name).string(), "-q"}, "", {}, AsNobody).wait();
    };
    const Outcome refused = render("root.png");
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_TRUE(contains(refused.err, "root.png': is not writable by you; it is not overwritten")) << refused.err;
    EXPECT_EQ(testing::readBytes(folder / "root.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    struct stat st {};
    ASSERT_EQ(::stat((folder / "root.png").c_str(), &st), 0);
    // In a folder open to all, nobody could rename a new file over this one without being allowed
    // to write to it. The file would then belong to 65534, so an owner of 0 shows that it was not
    // replaced.
    EXPECT_EQ(st.st_uid, 0u);
    // The same user makes a file of its own there.
    const Outcome own = render("mine.png");
    EXPECT_EQ(own.code, 0) << own.err;
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"mine.png", "root.png"}));
}

TEST(HostileModules, AFileReplacedThroughALinkKeepsItsOwnerGroupAndMode) {
    if (const std::string why = cannotRenderAsAnotherUser(); !why.empty()) GTEST_SKIP() << why;
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    // Someone's frame, linked from a shot folder: root renders through the link.
    testing::writeBytes(folder / "theirs.png", {'o', 'l', 'd'});
    // Owner and group get different numbers, so exchanging them would be noticed, as would leaving
    // them at root's 0.
    ASSERT_EQ(::chown((folder / "theirs.png").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod((folder / "theirs.png").c_str(), 0664), 0);
    fs::create_symlink("theirs.png", folder / "link.png");
    const Outcome r = vresk({"render", "--size", "64x64", "-o", (folder / "link.png").string(), "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((folder / "theirs.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    // st_mode also holds the type of the file. The mask 07777 keeps the permission bits with the
    // setuid, setgid and sticky bits, so the comparison covers those too.
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_TRUE(fs::is_symlink(folder / "link.png"));
    EXPECT_NO_THROW(readImage(folder / "theirs.png"));

    // A user who could write it but not give a new file that owner is refused
    // before any frame, the file as it was.
    ASSERT_EQ(::chmod((folder / "theirs.png").c_str(), 0666), 0);
    const std::vector<uint8_t> before = testing::readBytes(folder / "theirs.png");
    const Outcome refused =
        Process({"render", "--size", "64x64", "-o", (folder / "link.png").string(), "-q"}, "", {}, AsNobody).wait();
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_TRUE(contains(refused.err, "link.png': is a link to a file of user 4321 and group 4322")) << refused.err;
    EXPECT_EQ(testing::readBytes(folder / "theirs.png"), before);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"link.png", "theirs.png"}));
}

// The flushes and renames the system got, as FlushLog.c writes them.
std::vector<std::string> lines(const std::string& text) {
    // Plain lines without parsing, in the order the calls were logged. The order is what the test
    // below examines.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(HostileModules, EveryFileIsFlushedThenRenamedThenItsFolderFlushed) {
    TempFolder logs, made;
    const fs::path folder = fs::canonical(made.path()); // as the system names it
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;
    };
    // The first case covers numbered frames and the trace in one run, the other two an EXR and a
    // TIFF, so that formats that may be written in different ways are held to the same order.
    const Case cases[] = {
        {{"--frames", "0-1", "-o", (folder / "f.%d.png").string(), "--trace", (folder / "calls.jsonl").string()},
         {"f.0.png", "f.1.png", "calls.jsonl"}},
        {{"-o", (folder / "out.exr").string()}, {"out.exr"}},
        {{"-o", (folder / "out.tif").string()}, {"out.tif"}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.front());
        // Each run gets a log of its own, flushes0, flushes1 and so on, so a flush from an earlier
        // run cannot stand in for one missing from a later run.
        const fs::path log = logs / ("flushes" + std::to_string(run++));
        std::vector<std::string> args = {"render", "--size", "64x64", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r =
            Process(args, "", {std::string("LD_PRELOAD=") + FLUSH_LOG_LIBRARY, "VRESK_FLUSH_LOG=" + log.string()}).wait();
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<std::string> calls = lines(slurp(log));
        for (const std::string& file : c.files) {
            SCOPED_TRACE(file);
            const std::string target = (folder / file).string();
            const auto rename = std::find_if(calls.begin(), calls.end(), [&](const std::string& l) {
                // Looks for "rename TEMP TARGET" by its start and its end. The test of the size
                // comes first because the position size() - target.size() - 1 is unsigned and
                // would wrap around for a shorter line. The space in front of the target keeps a
                // longer path that merely ends in the same letters from matching.
                return l.rfind("rename ", 0) == 0 && l.size() > target.size() &&
                       l.compare(l.size() - target.size() - 1, std::string::npos, " " + target) == 0;
            });
            ASSERT_NE(rename, calls.end()) << "no rename to " << target << " in\n" << slurp(log);
            // Cuts the middle name out: 7 characters for "rename " in front, the target and one
            // space behind. For "rename /d/.a~x /d/a", 19 characters long, that leaves 19 - 7 - 4
            // - 1 = 7, which is "/d/.a~x".
            const std::string temp = rename->substr(7, rename->size() - 7 - target.size() - 1);
            // The temporary must be in the target's own folder, because a rename cannot cross from
            // one file system to another and within one it replaces the target in a single step.
            EXPECT_EQ(fs::path(temp).parent_path(), folder) << temp;
            EXPECT_EQ(fs::path(temp).filename().string().rfind("." + file + "~", 0), 0u) << temp;
            // The search ends at the rename, so a flush that came later does not count; here a
            // result equal to `rename` means not found. The next search starts at the rename, so a
            // flush of the folder made before it does not count either, and there calls.end()
            // means not found.
            EXPECT_NE(std::find(calls.begin(), rename, "fsync " + temp), rename)
                << "the temporary was not flushed before the rename:\n" << slurp(log);
            EXPECT_NE(std::find(rename, calls.end(), "fsync " + folder.string()), calls.end())
                << "the folder was not flushed after the rename:\n" << slurp(log);
        }
    }
}

// ------------------------------------------------------------ the trace

TEST(HostileModules, TraceStreamsAndCanLeaveOutTheSamples) {
    TempFolder folder;
    const fs::path all = folder / "all.jsonl", none = folder / "none.jsonl";
    const std::vector<std::string> render = {"render", "--frames", "0-1", "--size", "64x64", "--stats", "-q"};
    // Takes a copy of the shared command and adds to it, so the two runs differ in their trace
    // options alone.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = render;
        args.insert(args.end(), extra.begin(), extra.end());
        return vresk(args);
    };
    ASSERT_EQ(with({"--trace", all.string()}).code, 0);
    ASSERT_EQ(with({"--trace", none.string(), "--trace-samples", "none"}).code, 0);
    // Returns the number of lines for each frame and the number of sample calls over both frames.
    // Any operation with "Sample" in its name counts as one. jsonLines throws on a damaged line,
    // so a trace with a broken record fails here.
    auto count = [](const fs::path& p) {
        std::map<int64_t, int> perFrame;
        int samples = 0;
        for (const nlohmann::json& j : jsonLines(slurp(p))) {
            ++perFrame[j["frame"].get<int64_t>()];
            if (j["op"].get<std::string>().find("Sample") != std::string::npos) ++samples;
        }
        return std::pair{perFrame, samples};
    };
    const auto [allFrames, allSamples] = count(all);
    const auto [noneFrames, noneSamples] = count(none);
    EXPECT_EQ(allFrames.size(), 2u);
    // Leaving out the samples must not leave out frames: both still have lines, so the count of
    // zero below is not that of an empty trace.
    EXPECT_EQ(noneFrames.size(), 2u);
    // At least one sample for each pixel of both frames: 2 x 64 x 64 = 8192, written as more than
    // 8191.
    EXPECT_GT(allSamples, 2 * 64 * 64 - 1);
    EXPECT_EQ(noneSamples, 0);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"all.jsonl", "none.jsonl"}));
}

TEST(HostileModules, TraceMemoryStaysBoundedHoweverLongTheRun) {
    if (Sanitized) GTEST_SKIP() << "a sanitizer holds freed memory back";
    TempFolder folder;
    const fs::path trace = folder / "calls.jsonl";
    const std::vector<std::string> render = {"render", "--frames", "0-19", "--size", "64x64", "--threads", "2",
                                             "--stats", "-q"};
    std::vector<std::string> traced = render;
    traced.insert(traced.end(), {"--trace", trace.string()});
    // The same render without a trace gives the baseline. Subtracting its peak removes what the
    // render itself needs, and what remains, less than 32 x 1024 kB or 32 MB, is the cost of
    // tracing.
    const Outcome plain = vresk(render);
    const Outcome r = vresk(traced);
    ASSERT_EQ(r.code, 0) << r.err;
    // Over 100 MB of lines; holding them would take far more than that.
    EXPECT_GT(fs::file_size(trace), 100u << 20);
    EXPECT_LT(r.peakKilobytes - plain.peakKilobytes, 32 * 1024)
        << "traced " << r.peakKilobytes << " kB, plain " << plain.peakKilobytes << " kB";
}

// ------------------------------------------------------------ interrupted work

// Waits until `folder` holds at least `n` finished frames.
bool waitForFrames(const TempFolder& folder, std::size_t n, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::size_t done = 0;
        // Names that begin with a dot are temporary files and are not counted; the comparison adds
        // 1 or 0. A trace is no disturbance here, as its final name appears only when it is
        // finished.
        for (const std::string& e : folder.entries()) done += e.size() > 0 && e[0] != '.';
        if (done >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Interrupted, SignalsKeepFinishedFramesAndRemoveTheRest) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempFolder folder;
        const fs::path trace = folder / "calls.jsonl";
        // 500 large frames, so that the signal surely finds the render at work once two are done.
        // Leaving the samples out keeps the trace small, while an unfinished trace file still
        // exists to be cleaned up.
        Process run({"render", "--frames", "0-499", "--size", "2048x1536", "--quality", "high", "--to", "0:100,100",
                 "--to", "499:1800,1200", "-o", (folder / "f.%04d.png").string(), "--trace", trace.string(),
                 "--trace-samples", "none", "-q"});
        ASSERT_TRUE(waitForFrames(folder, 2, 60));
        ::kill(run.pid(), signal);
        const Outcome r = run.wait();
        // By the shell's convention SIGHUP gives 129, SIGINT 130 and SIGTERM 143, so a script that
        // started vresk can tell which signal stopped it.
        EXPECT_EQ(r.code, 128 + signal) << r.err;
        EXPECT_TRUE(contains(r.err, "interrupted")) << r.err;
        std::size_t frames = 0;
        for (const std::string& name : folder.entries()) {
            EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
            EXPECT_NE(name, "calls.jsonl") << "an unfinished trace appeared";
            // The two checks above have already reported such a name. Skipping it keeps it out of
            // the count and away from the decoder, so one mistake is not reported three times.
            if (name[0] == '.' || name == "calls.jsonl") continue;
            ++frames;
            EXPECT_NO_THROW(readImage(folder / name)) << name;
        }
        EXPECT_GE(frames, 2u);
        EXPECT_LT(frames, 500u) << "the render finished before the signal; the test proves nothing";
    }
}

// What a stopped render left: whole frames, no temporary file, and no trace
// unless it finished; nothing appears once vresk has gone.
void expectCleanEnd(const TempFolder& folder, const Outcome& r, int signal) {
    // Status 0 is accepted because the moment of the signal is not controlled: the render may have
    // finished first. A signal that arrives before vresk has set up its handling kills it
    // outright, and wait() reports that as 128 + signal too.
    EXPECT_TRUE(r.code == 128 + signal || r.code == 0) << r.code << " " << r.err;
    // The list is taken twice, 150 ms apart, to catch a process that outlived vresk and is still
    // writing. What follows judges the first list: a dot name fails, a trace is allowed only with
    // status 0, and anything else must decode as an image.
    const std::vector<std::string> atEnd = folder.entries();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(folder.entries(), atEnd) << "a file appeared after vresk had ended";
    for (const std::string& name : atEnd) {
        EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
        if (name == "calls.jsonl") {
            EXPECT_EQ(r.code, 0) << "an unfinished trace appeared";
        } else if (name[0] != '.') {
            EXPECT_NO_THROW(readImage(folder / name)) << name;
        }
    }
}

TEST(Interrupted, EveryStoppingSignalAtARandomMomentEndsCleanly) {
    // Seeded anew for each run, so repeated runs of the suite reach different moments. The delay
    // is named in the trace message below, which is what is needed to try a failing moment again.
    std::mt19937 random(std::random_device{}());
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int trial = 0; trial < 15; ++trial) {
        // 15 trials over three signals give five moments for each.
        const int signal = signals[trial % 3];
        const int delay = std::uniform_int_distribution<int>(0, 400)(random);
        SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delay) + " ms");
        TempFolder folder;
        Process run({"render", "--frames", "0-199", "--size", "320x240", "-o", (folder / "f.%04d.png").string(),
                     "--trace", (folder / "calls.jsonl").string(), "--trace-samples", "none", "-q"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // To vresk's pid only, as a closed SSH session or a kill does.
        ::kill(run.pid(), signal);
        expectCleanEnd(folder, run.wait(), signal);
    }
}

TEST(Interrupted, AModuleThatIgnoresSignalsIsEndedOnTheFirst) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempFolder folder;
        // A tenth of a second a frame: a thousand frames would take 100 s.
        Process run({"render", "--module", Misbehaves, "--frames", "0-999", "--size", "64x64", "--threads", "1", "-o",
                     (folder / "f.%04d.png").string(), "-q"},
                    "ignore-signals");
        // With a frame in the folder the module is known to be rendering, so the signal meets the
        // code that ignores it and not the start of vresk.
        ASSERT_TRUE(waitForFrames(folder, 1, 60));
        ::kill(run.pid(), signal);
        // Only the supervisor's kill, a second after the signal, ends it: the
        // rest of the render would take over a minute.
        if (!run.endsWithin(std::chrono::seconds(20))) {
            ADD_FAILURE() << "vresk was still running 20 s after the signal";
            // The children go first, while vresk is still there to be asked for them. Killing
            // vresk alone might leave behind the very process that this branch found to be stuck.
            for (pid_t c : childrenOf(run.pid())) ::kill(c, SIGKILL);
            ::kill(run.pid(), SIGKILL);
        }
        const Outcome r = run.wait();
        EXPECT_EQ(r.code, 128 + signal) << r.err;
        // At a tenth of a second a frame, the second before the supervisor's kill allows about ten
        // more frames. A hundred leaves room for a slow machine and is still far from the thousand
        // of a full render.
        EXPECT_LT(folder.entries().size(), 100u) << "the render went on after the signal";
        expectCleanEnd(folder, r, signal);
    }
}

TEST(Interrupted, ALaterRunRemovesStaleTemporariesItRecognises) {
    TempFolder folder;
    struct Aged {
        const char* name;
        int minutes; // since it was last written
        bool removed;
    };
    // Recognised names are a dot, the output's name, '~', six characters and ".vtmp". The ages of
    // 16 and 14 minutes bracket the limit, which lies between them. The second file belongs to
    // frame 7, which this run does not render, so the whole pattern is recognised and not just the
    // names this run will use. The last two fail on the ending and on the two characters after
    // '~'.
    const Aged files[] = {
        {".out.0001.png~k3x9qa.vtmp", 60, true},
        {".out.0007.png~000000.vtmp", 16, true},
        {".out.0003.png~young1.vtmp", 14, false}, // another run may still be writing these
        {".out.0004.png~young2.vtmp", 1, false},
        {".out.0002.png~fresh1.vtmp", 0, false},
        {".other~abcdef.tmp", 60, false}, // not our names
        {".out.png~ab.vtmp", 60, false},
    };
    std::vector<std::string> expect = {"out.0000.png"};
    for (const Aged& f : files) {
        testing::writeBytes(folder / f.name, {1, 2, 3});
        // Sets the time of last write back, since that is what the age is judged by. It has to
        // come after writeBytes, which would set the time to now again.
        const time_t then = time(nullptr) - f.minutes * 60;
        const utimbuf written{then, then};
        ASSERT_EQ(utime((folder / f.name).c_str(), &written), 0);
        if (!f.removed) expect.push_back(f.name);
    }
    // The trace's folder is cleared the same way.
    TempFolder traces;
    testing::writeBytes(traces / ".calls.jsonl~a1b2c3.vtmp", {1});
    testing::writeBytes(traces / ".calls.jsonl~young3.vtmp", {1});
    const time_t hourAgo = time(nullptr) - 3600;
    const utimbuf old{hourAgo, hourAgo};
    ASSERT_EQ(utime((traces / ".calls.jsonl~a1b2c3.vtmp").c_str(), &old), 0);
    ASSERT_EQ(vresk({"render", "--size", "64x64", "-o", (folder / "out.%04d.png").string(), "--trace",
                     (traces / "calls.jsonl").string(), "-q"})
                  .code,
              0);
    // The expected names were collected in the order of the table, while entries() gives them
    // sorted.
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(folder.entries(), expect);
    EXPECT_EQ(traces.entries(), (std::vector<std::string>{".calls.jsonl~young3.vtmp", "calls.jsonl"}));
}

TEST(Interrupted, TheCleanUpLeavesTheFilesOfAStoppedRender) {
    TempFolder folder;
    const fs::path trace = folder / "calls.jsonl";
    Process a({"render", "--frames", "0-99", "--size", "640x480", "-o", (folder / "a.%04d.png").string(), "--trace",
               trace.string(), "--trace-samples", "none", "-q"});
    ASSERT_TRUE(waitForFrames(folder, 1, 60));
    // Ctrl-Z, or a farm suspending the job: vresk and its child stop.
    const std::vector<pid_t> children = childrenOf(a.pid());
    ::kill(a.pid(), SIGSTOP);
    // Both processes have to stop. With vresk stopped alone, the module's process could go on and
    // change the files being listed below.
    for (pid_t c : children) ::kill(c, SIGSTOP);
    // A signal is delivered after kill() returns, and to each thread as it next
    // runs: the files are looked at once every thread of every process has
    // stopped, so that no frame is being committed meanwhile.
    const auto stopped = [](pid_t pid) {
        // Looks at the state of every thread, the letter two characters after the last ')' as in
        // gone(); 'T' means stopped. One thread in another state makes the answer false. The error
        // code keeps a process that has ended from throwing here: the loop then sees no thread and
        // `any` stays false, so this does not pass for stopped.
        const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code e;
        bool any = false;
        for (const fs::directory_entry& task : fs::directory_iterator(tasks, e)) {
            std::ifstream stat(task.path() / "stat");
            std::string text;
            std::getline(stat, text);
            const size_t close = text.rfind(')');
            if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T') return false;
            any = true;
        }
        return any;
    };
    std::vector<pid_t> all = children;
    all.push_back(a.pid());
    for (pid_t p : all) ASSERT_TRUE(waitUntil([&] { return stopped(p); }, std::chrono::seconds(30))) << p;
    // Its temporary files look an hour old, as after a long suspension.
    const time_t hourAgo = time(nullptr) - 3600;
    const utimbuf old{hourAgo, hourAgo};
    std::vector<std::string> temporaries;
    for (const std::string& name : folder.entries())
        if (name[0] == '.') {
            temporaries.push_back(name);
            ASSERT_EQ(utime((folder / name).c_str(), &old), 0);
        }
    // Without a temporary file in place the run of b has nothing it could wrongly remove, and the
    // test would prove nothing.
    ASSERT_FALSE(temporaries.empty());
    const Outcome b = vresk({"render", "--size", "64x64", "-o", (folder / "b.png").string(), "-q"});
    EXPECT_EQ(b.code, 0) << b.err;
    for (const std::string& name : temporaries)
        EXPECT_TRUE(fs::exists(folder / name)) << "the clean-up took a live writer's " << name;
    // Resumed in the opposite order of stopping: the children first, then vresk. The render must
    // then finish as if nothing had happened, with its last frame and its trace, which needs the
    // temporaries to be where they were.
    for (pid_t c : children) ::kill(c, SIGCONT);
    ::kill(a.pid(), SIGCONT);
    const Outcome r = a.wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(trace));
    EXPECT_TRUE(fs::exists(folder / "a.0099.png"));
}

TEST(MemoryLimit, AModuleThatFillsMoreThanMaxMemoryIsStoppedWithTheLimitNamed) {
    if (Sanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under any limit, so none is set";
    TempFolder folder;
    const std::string out = (folder / "out.png").string();
    // For a case with status 0 `says` is empty and not looked at. The number in the mode is in
    // megabytes: touch-render=3072 fills the 3 GB, three times the limit, and touch-render=512
    // stays at half of it.
    struct Case {
        std::vector<std::string> args;
        const char* mode; // the module fills 3 GB
        int code;
        const char* says;
    };
    const Case cases[] = {
        // It writes through what it was refused: a crash, but the limit is named.
        {{"render", "--module", Misbehaves, "--max-memory", "1G", "-o", out, "-q"}, "touch-render=3072", 1,
         "the render reached its memory limit of "},
        // It returns out of memory: the render says why.
        {{"render", "--module", Misbehaves, "--max-memory", "1G", "-o", out, "-q"}, "touch-render-checked=3072", 1,
         "the render reached its memory limit of "},
        {{"validate", Misbehaves, "--strictness", "3", "--max-memory", "1G"}, "touch-render=3072", 1,
         "the host's process reached its memory limit of "},
        {{"info", "--load", Misbehaves, "--max-memory", "1G"}, "touch-load=3072", 1,
         "the module's process reached its memory limit of "},
        // What fits is left alone.
        {{"render", "--module", Misbehaves, "--max-memory", "1G", "-o", out, "-q"}, "touch-render=512", 0, ""},
        {{"render", "--size", "3840x2160", "--max-memory", "1G", "-o", out, "-q"}, "", 0, ""},
        // A small budget on many threads: each thread's stack is room vresk itself needs.
        {{"render", "--size", "64x64", "--frames", "0-63", "--threads", "64", "--max-memory", "16M", "-o",
          (folder / "many.%d.png").string(), "-q"},
         "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.mode);
        // Most cases share this output, so it is removed first: a file from an earlier case must
        // not be taken for one left by a failed run.
        fs::remove(out);
        const Outcome r = vresk(c.args, c.mode);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        // 2 x 1024 x 1024 kB is 2 GB, between the limit of 1 GB and the 3 GB the module asks for.
        // It leaves room for vresk's own needs and still catches a limit that was announced but
        // not enforced. Cases that succeed are held to it as well.
        EXPECT_LT(r.peakKilobytes, 2 * 1024 * 1024) << "the module filled more than the limit allows";
        if (c.code == 0) continue;
        EXPECT_FALSE(fs::exists(out)) << "a failed run left its output";
        // validate reports on standard output, the others on standard error, so both are searched
        // together. The failing cases all use 1G, which is why one expected "1.00 GB" serves them.
        const std::string said = r.out + r.err;
        EXPECT_TRUE(contains(said, c.says)) << said;
        EXPECT_TRUE(contains(said, "(--max-memory 1.00 GB, and ")) << said;
        EXPECT_FALSE(contains(said, "crashed")) << said;
        EXPECT_FALSE(contains(said, "ended the process")) << said;
    }
}

TEST(Interrupted, OutOfMemoryIsSaidPlainlyAndWritesNothing) {
    if (Sanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the limit";
    TempFolder folder;
    const std::string out = (folder / "big.png").string();
    // A shell to set the limit: the address space of the run, not of the test.
    // One thread: under this limit a stack and heap for each core would not fit
    // before the pixels do, and the pixels are what is to fail here.
    const Outcome r = testing::run({"/bin/sh", "-c",
                                    "ulimit -v 600000; exec \"$0\" render --size 8000x8000 --quality high "
                                    "--threads 1 -q -o \"$1\"",
                                    testing::vreskPath(), out});
    EXPECT_EQ(r.code, 1);
    const std::string& err = r.err;
    EXPECT_TRUE(contains(err, "vresk: out of memory")) << err;
    // The name of the C++ exception would mean that its raw text had reached the user in place of
    // vresk's own message.
    EXPECT_FALSE(contains(err, "bad_alloc")) << err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{});
}

// ------------------------------------------------------------ a full disk

TEST(FullDisk, ARenderThatRunsOutOfSpaceFailsAndLeavesNoBrokenFrame) {
    for (const char* ext : {"png", "jpg", "exr", "tif"}) {
        SCOPED_TRACE(ext);
        SmallDisk disk("8m");
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        // 400 << 10 is 409600 bytes, 400 KB, which is to be less than the 21 frames of the render
        // need. The check of left.size() below fails the test if they did fit after all.
        disk.leave(400 << 10);
        const std::string pattern = (disk / (std::string("s.%04d.") + ext)).string();
        const Outcome r = vresk({"render", "--size", "640x480", "--frames", "0-20", "-o", pattern, "-q"});
        EXPECT_EQ(r.code, 1) << r.err;
        // libtiff writes for itself and says so in its own words.
        EXPECT_TRUE(contains(r.err, std::string(ext) == "tif" ? "cannot be written: " : "No space left on device"))
            << r.err;
        EXPECT_FALSE(contains(r.err, "module")) << r.err;
        const std::vector<std::string> left = disk.entries();
        EXPECT_LT(left.size(), 21u) << "the render did not fill the disk; the test proves nothing";
        for (const std::string& name : left) {
            EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
            EXPECT_NO_THROW(readImage(disk / name)) << name;
        }

        // Given room, --skip-existing renders what is missing and what is not whole
        // (a cut TIFF still decodes, its lost strips black: not told apart yet).
        if (std::string(ext) == "tif") continue;
        disk.makeRoom();
        // Two kinds of damage: the first finished frame is cut to half its length and the last is
        // emptied by opening it with trunc. Existing names alone must not satisfy --skip-existing,
        // which is to render both again along with the frames that are missing.
        const fs::path kept = disk / left.front();
        fs::resize_file(kept, fs::file_size(kept) / 2);
        std::ofstream(disk / left.back(), std::ios::trunc).close();
        const Outcome again = vresk({"render", "--size", "640x480", "--frames", "0-20", "-o", pattern, "-q",
                                     "--skip-existing"});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_TRUE(contains(again.err, left.front() + " is there but is not a whole image")) << again.err;
        // Frames 0 to 20 make 21, and every one must decode, including the two damaged above.
        EXPECT_EQ(disk.entries().size(), 21u);
        for (const std::string& name : disk.entries()) EXPECT_NO_THROW(readImage(disk / name)) << name;
    }
}

TEST(FullDisk, WithKeepGoingAFrameThatDoesNotFitFailsAloneWhileTheOthersAreWritten) {
    // Frame 5's noise does not compress and never fits; the flat frames do.
    // One frame at a time: while frame 5 fills the disk, a frame written beside
    // it would fail too.
    SmallDisk disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempFolder folder;
    for (int f = 0; f < 8; ++f) {
        testing::PngFixture png;
        png.width = png.height = 256;
        png.colourType = PNG_COLOR_TYPE_RGB;
        // Three 8-bit samples a pixel, 256 x 256 x 3 = 196608 bytes. Flat grey shrinks to very
        // little, but random bytes stay near that size and cannot fit into a disk of 64 KB.
        png.samples.assign(size_t(256) * 256 * 3, 128);
        // A fixed seed, so that frame 5 holds the same noise in each run of the test. The mask
        // keeps the 16-bit sample type within the range of 8 bits.
        std::mt19937 noise(7);
        if (f == 5)
            for (uint16_t& v : png.samples) v = uint16_t(noise() & 0xff);
        testing::writePngFixture(folder / ("in." + std::to_string(f) + ".png"), png);
    }
    const Outcome r = vresk({"render", (folder / "in.%d.png").string(), "-o", (disk / "o.%d.png").string(),
                             "--frames", "0-7", "--threads", "1", "--keep-going"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "vresk: frame 5: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
    // This must be the last thing said, so that the failed frame is not lost among the lines about
    // the others. The size is tested first because the position of the comparison is a difference
    // of unsigned numbers.
    const std::string last = "vresk: frame 5 failed (above); the others are written\n";
    EXPECT_TRUE(r.err.size() >= last.size() && r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
        << r.err;
    // Eight frames less the one that failed.
    EXPECT_EQ(testing::countOf(r.err, ": wrote "), 7u) << r.err;
    EXPECT_EQ(disk.entries(), (std::vector<std::string>{"o.0.png", "o.1.png", "o.2.png", "o.3.png", "o.4.png",
                                                        "o.6.png", "o.7.png"}));
    for (const std::string& name : disk.entries()) EXPECT_NO_THROW(readImage(disk / name)) << name;

    // Without --keep-going the first failure stops the render, as before.
    for (const std::string& name : disk.entries()) fs::remove(disk / name);
    const Outcome stopped = vresk({"render", (folder / "in.%d.png").string(), "-o", (disk / "o.%d.png").string(),
                                   "--frames", "0-7", "--threads", "1"});
    EXPECT_EQ(stopped.code, 1) << stopped.err;
    EXPECT_FALSE(contains(stopped.err, "the others are written")) << stopped.err;
    // With one thread the frames go in order, so 0 to 4 were finished when frame 5 failed, and 6
    // and 7, which would have fitted, are not written.
    EXPECT_EQ(disk.entries(), (std::vector<std::string>{"o.0.png", "o.1.png", "o.2.png", "o.3.png", "o.4.png"}));
}

TEST(FullDisk, AFrameLargerThanTheSpaceLeftIsNotWritten) {
    SmallDisk disk("2m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    disk.leave(192 << 10);
    for (const char* name : {"big.png", "big.jpg", "big.exr"}) {
        SCOPED_TRACE(name);
        const Outcome r = vresk({"render", "--size", "1920x1080", "-o", (disk / name).string(), "-q"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, std::string(name) + "': cannot be written: No space left on device")) << r.err;
        // An empty disk after each format also gives the next one the same space: a partial file
        // left behind would make the next failure come for the wrong reason.
        EXPECT_EQ(disk.entries(), std::vector<std::string>{});
    }
    // An EXR rendered from an EXR, a PNG from a PNG, a TIFF from a TIFF are
    // written without the image module, every write checked as well.
    TempFolder inputs;
    // The inputs are made in a folder off the small disk, as they would not fit on it. The PNG and
    // the TIFF hold random noise, which compression cannot make small enough to fit in the space
    // that is left.
    ASSERT_EQ(vresk({"render", "--size", "1920x1080", "-o", (inputs / "in.exr").string(), "-q"}).code, 0);
    for (const char* noise : {"in.png", "in.tif"})
        ASSERT_EQ(testing::run({"convert", "-size", "640x480", "xc:", "+noise", "Random", "-compress", "zip",
                                (inputs / noise).string()})
                      .code,
                  0);
    for (const char* name : {"in.exr", "in.png", "in.tif"}) {
        SCOPED_TRACE(name);
        // The output takes the extension of the input, big.exr from in.exr for instance, because
        // the direct way of writing applies when both have the same format.
        const std::string out = std::string("big") + fs::path(name).extension().string();
        const Outcome direct = vresk({"render", (inputs / name).string(), "-o", (disk / out).string(), "-q"});
        EXPECT_EQ(direct.code, 1) << direct.err;
        EXPECT_TRUE(contains(direct.err, out + "': cannot be written: No space left on device")) << direct.err;
        EXPECT_EQ(disk.entries(), std::vector<std::string>{});
    }
    // The trace too.
    const Outcome traced = vresk({"render", "--size", "256x256", "--stats", "--trace", (disk / "t.jsonl").string(), "-q"});
    EXPECT_EQ(traced.code, 1) << traced.err;
    EXPECT_TRUE(contains(traced.err, "t.jsonl': cannot be written: No space left on device")) << traced.err;
    EXPECT_EQ(disk.entries(), std::vector<std::string>{});
}

// ------------------------------------------------------------ numbers and names

TEST(BadValues, EveryNumberIsCheckedForRangeAndFinitenessBeforeAnyWork) {
    TempFolder folder;
    const std::string exr = (folder / "o.exr").string();
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Several values sit just past a limit: 2147483648 is one more than a signed 32-bit number
    // holds, and 18446744073709551616 one more than an unsigned 64-bit one. 16384 x 16384 is
    // 268435456 pixels, twice the most allowed. "nan" needs a check of its own, since every
    // comparison with it is false and a plain test of the range could let it pass.
    const std::vector<Case> cases = {
        {{"render", "--stats", "--timeout", "nan"}, "--timeout 'nan': not a number of seconds"},
        {{"render", "--stats", "--timeout", "inf"}, "--timeout 'inf': not a number of seconds"},
        {{"render", "--stats", "--timeout", "2147483648"}, "must be from 0 (no limit) to 1000000 seconds"},
        {{"render", "--stats", "--timeout", "-1"}, "must be from 0 (no limit) to 1000000 seconds"},
        {{"validate", "--timeout", "nan"}, "--timeout 'nan': not a number of seconds"},
        {{"validate", "--seed", "-1"}, "--seed '-1': not a whole number"},
        {{"validate", "--seed", "1e20"}, "--seed '1e20': not a whole number"},
        {{"validate", "--seed", "-1e20"}, "--seed '-1e20': not a whole number"},
        {{"validate", "--seed", "18446744073709551616"}, "from 0 to 18446744073709551615"},
        {{"validate", "--threads", "100000"}, "--threads '100000': must be from 1 to 1024"},
        {{"render", "--stats", "--threads", "100000"}, "--threads '100000': must be from 1 to 1024"},
        {{"render", "-o", exr, "--compression", "dwaa:nan"}, "--compression 'dwaa:nan': the level 'nan': not a number"},
        {{"render", "-o", exr, "--compression", "dwaa:0"}, "the level must be above 0"},
        {{"render", "-o", exr, "--compression", "zip:99999999999"}, "must be from 1 to 9"},
        {{"render", "-o", exr, "--compression", "piz:3"}, "piz takes no level"},
        {{"render", "--stats", "--size", "16384x16384"}, "at most 134217728 pixels in all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[c.args.size() - 1]);
        const Outcome r = vresk(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
    // Several cases name o.exr as their output. None of them may have created it, or a temporary
    // file for it.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{});
    // What the ranges allow still runs.
    EXPECT_EQ(vresk({"render", "-o", exr, "--size", "64x64", "--compression", "dwaa:45", "-q"}).code, 0);
    EXPECT_EQ(vresk({"render", "-o", exr, "--size", "64x64", "--compression", "zip:9", "-q"}).code, 0);
    // The largest seed and the longest limit are themselves allowed. The limit may be written as
    // 1e6, while a seed in that form is refused above, being a whole number that must keep all its
    // digits.
    EXPECT_EQ(vresk({"validate", "--strictness", "1", "--seed", "18446744073709551615", "--timeout", "1e6"}).code, 0);
}

// ------------------------------------------------------------ vresk's own faults

TEST(OwnFaults, AReaderThatStopsReadingIsNoModuleCrash) {
    TempFolder folder;
    // `true` has long gone when the summary is written at the end.
    const std::string line = "bash -c '" + testing::vreskPath() + " render --frames 0-3 --size 64x64 -o " +
                             (folder / "f.%d.png").string() + " --stats -q 2>" + (folder / "err").string() +
                             " | true; echo ${PIPESTATUS[0]} >" + (folder / "rc").string() + "'";
    ASSERT_EQ(std::system(line.c_str()), 0);
    const std::string err = slurp(folder / "err");
    // echo ends its line, hence the newline after the 141.
    EXPECT_EQ(slurp(folder / "rc"), "141\n") << err;
    EXPECT_TRUE(contains(err, "standard output was closed before all was written")) << err;
    EXPECT_FALSE(contains(err, "module")) << err;
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"err", "f.0.png", "f.1.png", "f.2.png", "f.3.png", "rc"}));
}

TEST(OwnFaults, ThreadsTheMachineWillNotStartAreVresksFaultNotTheModules) {
    if (Sanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the limit";
    TempFolder folder;
    // Each thread reserves its stack: 200 of them do not fit in 1 GB of address space.
    for (const std::string& command :
         {"render --size 256x256 --threads 200 -o '" + (folder / "t.png").string() + "'",
          std::string("validate --strictness 3 --threads 200")}) {
        SCOPED_TRACE(command);
        // The limit is set in the shell and exec then turns that shell into vresk, so it binds
        // vresk and not the test, and the status is vresk's. With stacks of the usual 8 MB, 200
        // threads ask for about 1600 MB where roughly 1000 MB are allowed.
        const std::string line = "ulimit -v 1000000; exec " + testing::vreskPath() + " " + command + " >'" +
                                 (folder / "out").string() + "' 2>'" + (folder / "err").string() + "'";
        const int status = std::system(line.c_str());
        // A death by signal becomes -1 and fails the comparison: vresk must notice the failure and
        // leave with status 1, not be brought down by it.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
        const std::string said = slurp(folder / "out") + slurp(folder / "err");
        // Either wording will do, vresk's own or the system's text for the error. What matters is
        // in the checks that follow: a lack of threads on the host must not be laid on the module.
        EXPECT_TRUE(contains(said, "a thread could not be started") || contains(said, "Resource temporarily unavailable"))
            << said;
        EXPECT_FALSE(contains(said, "module crashed")) << said;
        EXPECT_FALSE(contains(said, "FAILED validation")) << said;
        EXPECT_FALSE(fs::exists(folder / "t.png"));
    }
}

TEST(Interrupted, AFrameThatReportsProgressOutlivesTheTimeout) {
    TempFolder folder;
    // 128 rows at 25 ms each: over 3 s in the module, with progress after every band.
    const auto start = std::chrono::steady_clock::now();
    // One thread, so that the rows are rendered one after the other and their times add up. With
    // more threads the frame might end within the limit and show nothing.
    const Outcome r = vresk({"render", "--module", Misbehaves, "--path", "plain", "--size", "64x128", "--threads", "1",
                             "--timeout", "2", "-o", (folder / "out.png").string(), "-q"},
                            "slow-render");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"out.png"});
    // More than 2.5 s against a limit of 2 s, with status 0 above: the limit runs from the last
    // sign of progress and not from the start of the frame.
    EXPECT_GT(took, 2.5) << "the frame took less than the limit; the test proves nothing";
}

// The one child of `parent` (the process that runs the module), or 0.
pid_t childOf(pid_t parent) {
    std::istringstream in(slurp("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
    // Starts at 0, which is also what remains when the list is empty or the process has gone.
    // Callers must test for it before passing the value to kill, where 0 would mean the caller's
    // own process group.
    pid_t child = 0;
    in >> child;
    return child;
}

// A field of /proc/PID/status, such as the mask of "SigIgn", as a number.
uint64_t statusMask(pid_t pid, const std::string& field) {
    // The line looks like "SigIgn:", a tab and a mask in hex. The colon in the comparison keeps a
    // longer field name with the same start from matching, and stoull skips the tab. The result is
    // 0 if no line has that name, the same as an empty mask.
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return 0;
}

TEST(Interrupted, SignalsStopAModuleThatHangsInLoadingOrIgnoresThem) {
    // In these masks signal n is bit n - 1: SIGINT, 2, is 0x2 and SIGTERM, 15, is 0x4000.
    auto bit = [](int signal) { return uint64_t(1) << (signal - 1); };
    struct Case {
        const char* command;
        const char* mode;
        int signal;
        int times; // it takes to stop the module
    };
    const Case cases[] = {
        {"render", "hang-load", SIGINT, 1},  {"render", "hang-load", SIGTERM, 1},
        {"info", "hang-load", SIGINT, 1},    {"validate", "hang-load", SIGINT, 1},
        {"validate", "hang-load", SIGTERM, 1}, {"render", "deaf-render", SIGINT, 2},
        {"validate", "deaf-render", SIGINT, 2},
        // Once: the supervisor kills what has not ended a second later.
        {"validate", "deaf-render", SIGINT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.mode + (c.signal == SIGINT ? " SIGINT" : " SIGTERM"));
        TempFolder folder;
        const std::string command = c.command;
        // --timeout 60 lies well beyond the 10 s allowed below for ending, so a run that ends in
        // time was ended by the signal and not by its limit.
        std::vector<std::string> args =
            command == "render"  ? std::vector<std::string>{"render", "--module", Misbehaves, "-o",
                                                            (folder / "out.png").string(), "--timeout", "60", "-q"}
            : command == "info" ? std::vector<std::string>{"info", "--load", Misbehaves}
                                : std::vector<std::string>{"validate", Misbehaves, "--timeout", "60"};
        Process run(args, c.mode);
        pid_t child = 0;
        const bool deaf = std::string(c.mode) == "deaf-render";
        // In the module: loaded (its constructor hangs), or rendering with SIGINT ignored.
        ASSERT_TRUE(waitUntil(
            [&] {
                // `child` is set from in here and used after the wait. What counts as ready
                // depends on the mode: for deaf-render, that the child ignores SIGINT; for
                // hang-load, that the module is mapped into the child. A signal sent earlier would
                // meet vresk still starting up and leave the case untested.
                child = childOf(run.pid());
                if (child <= 0) return false;
                if (deaf) return (statusMask(child, "SigIgn") & bit(SIGINT)) != 0;
                return contains(slurp("/proc/" + std::to_string(child) + "/maps"), "fixture_misbehaves.kxfx");
            },
            std::chrono::seconds(30)));
        // ShdPnd holds the signals waiting for the process as a whole. A second SIGINT sent while
        // the first was still waiting would merge with it, and the cases that need two would
        // deliver one.
        for (int i = 0; i < c.times; ++i) {
            // Signals of one kind do not queue: the first is taken before the next is sent.
            ASSERT_TRUE(waitUntil([&] { return (statusMask(run.pid(), "ShdPnd") & bit(c.signal)) == 0; },
                                  std::chrono::seconds(10)));
            ::kill(run.pid(), c.signal);
        }
        if (!run.endsWithin(std::chrono::seconds(10))) {
            ADD_FAILURE() << "vresk was still running 10 s after the signal, sent " << c.times << " times";
            ::kill(child, SIGKILL);
            ::kill(run.pid(), SIGKILL);
        }
        const Outcome r = run.wait();
        EXPECT_EQ(r.code, 128 + c.signal) << r.err;
        // Signal 0 sends nothing and just asks whether the process exists. A zombie still exists
        // for this call, so it is stricter than gone(): the module's process must have been reaped
        // as well as ended.
        EXPECT_NE(::kill(child, 0), 0) << "the module's process is still there";
        EXPECT_EQ(folder.entries(), std::vector<std::string>{}) << r.err;
    }
}

} // namespace
} // namespace vresk
