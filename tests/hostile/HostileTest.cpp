// vresk against modules that lie about how they ended, against interruptions, and
// against names and bytes chosen to do harm: runs of the built command.
#include "support/Files.h"
#include "support/Run.h"
#include "imageio/ImageFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace vresk {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A sanitizer reserves far more address space than a limit on it allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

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
    options.env["VRESK_HOSTILE"] = mode.empty() ? std::nullopt : std::optional<std::string>(mode);
    return options;
}

// A run of vresk with VRESK_HOSTILE set to `mode`; pid() to signal it.
class Process : public testing::Process {
public:
    explicit Process(std::vector<std::string> args, const std::string& mode = "")
        : testing::Process(testing::vreskCommand(std::move(args)), hostile(mode)) {}
};

Outcome vresk(std::vector<std::string> args, const std::string& mode = "") {
    return testing::vresk(std::move(args), hostile(mode));
}

// Every line parses as JSON (nlohmann refuses text that is not UTF-8).
std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// ------------------------------------------------------------ modules that end the process

struct EndCase {
    const char* mode;
    const char* check;    // the check the validator must fail
    const char* says;     // how it ended
    const char* whileIn;  // where render says it was
    const char* renderSays;
};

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
    for (const EndCase& c : EndCases) {
        texts.push_back(std::make_unique<Process>(
            std::vector<std::string>{"validate", Misbehaves, "--strictness", "3", "--timeout", "1"}, c.mode));
        jsons.push_back(std::make_unique<Process>(
            std::vector<std::string>{"validate", Misbehaves, "--strictness", "3", "--timeout", "1", "--json"}, c.mode));
    }
    for (std::size_t i = 0; i < std::size(EndCases); ++i) {
        const EndCase& c = EndCases[i];
        SCOPED_TRACE(c.mode);
        const std::string replay = "vresk validate " + Misbehaves + " --strictness 3 --seed 1 --only '" + c.check + "'";
        const Outcome text = texts[i]->wait();
        EXPECT_EQ(text.code, 1) << text.out << text.err;
        EXPECT_TRUE(contains(text.out, std::string("FAIL  ") + (std::string(c.check) == "load" ? "L1" : "L3") + "  " +
                                           c.check + ": the "))
            << text.out;
        EXPECT_TRUE(contains(text.out, c.says)) << text.out;
        EXPECT_TRUE(contains(text.out, "replay: " + replay)) << text.out;
        EXPECT_TRUE(contains(text.out, "the module FAILED validation")) << text.out;

        const Outcome json = jsons[i]->wait();
        EXPECT_EQ(json.code, 1);
        const std::vector<nlohmann::json> lines = jsonLines(json.out);
        ASSERT_GE(lines.size(), 2u) << json.out;
        const nlohmann::json& failed = lines[lines.size() - 2];
        EXPECT_EQ(failed["check"], c.check);
        EXPECT_EQ(failed["passed"], false);
        EXPECT_EQ(failed["replay"], replay);
        EXPECT_EQ(lines.back()["summary"]["passed"], false);
    }
}

TEST(HostileModules, RenderSaysWhereTheModuleEndedItAndLeavesNoFile) {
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
        const Outcome r = runs[i]->wait();
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.whileIn)) << r.err;
        EXPECT_TRUE(contains(r.err, c.renderSays)) << r.err;
        EXPECT_EQ(folders[i]->entries(), std::vector<std::string>{}) << r.err;
    }
}

TEST(HostileModules, InfoRunsNoModuleCodeUnlessAskedTo) {
    TempFolder folder;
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
    EXPECT_EQ(ended.code, 1);
    EXPECT_TRUE(contains(ended.err, "the effect module ended the process (exit status 0) while info loaded it"))
        << ended.err;
    EXPECT_EQ(vresk({"info", Misbehaves}, "exit-load").code, 0) << "info without --load ran the constructor";
}

TEST(HostileModules, BytesFromAModuleAreEscapedOnTheTerminalAndValidInJson) {
    const Outcome text = vresk({"info", HostileBytes});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "a terminal escape reached the output";
    EXPECT_EQ(text.out.find('\x07'), std::string::npos);
    EXPECT_EQ(text.out.find('\xff'), std::string::npos);
    EXPECT_TRUE(contains(text.out, "QN \\x1B]0;owned\\x07\\x1B[31mFixture\\xFF")) << text.out;
    EXPECT_TRUE(contains(text.out, "https://example.invalid/\\xC2\\x9Bfixture")) << text.out;

    const Outcome json = vresk({"info", "--json", HostileBytes});
    EXPECT_EQ(json.code, 0) << json.err;
    const nlohmann::json parsed = nlohmann::json::parse(json.out);
    // The escape stays (escaped by JSON); the byte that is not UTF-8 becomes U+FFFD.
    EXPECT_EQ(parsed["propertyList"]["displayName"], "QN \x1b]0;owned\x07\x1b[31mFixture\xEF\xBF\xBD");
    EXPECT_EQ(parsed["propertyList"]["category"], "Test\x1b[2J\xEF\xBF\xBD");

    // The validator quotes the property list when registration disagrees with it.
    const Outcome validate = vresk({"validate", HostileBytes, "--strictness", "1"});
    EXPECT_EQ(validate.code, 1);
    EXPECT_TRUE(contains(validate.out, "\\x1B[31mFixture\\xFF")) << validate.out;
    EXPECT_EQ(validate.out.find('\x1b'), std::string::npos) << validate.out;
    for (const nlohmann::json& line : jsonLines(vresk({"validate", HostileBytes, "--strictness", "1", "--json"}).out))
        EXPECT_TRUE(line.is_object());

    // A file name that is not UTF-8, in --stats.
    TempFolder folder;
    const std::string name = (folder / "out\xff\x1b.png").string();
    const Outcome stats = vresk({"render", "-o", name, "--size", "64x64", "--stats", "-q"});
    EXPECT_EQ(stats.code, 0) << stats.err;
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(nlohmann::json::parse(stats.out)["output"], (folder / "out\xEF\xBF\xBD\x1b.png").string());
}

// ------------------------------------------------------------ messages

TEST(HostileModules, ModulesThatCannotBeLoadedSaySo) {
    TempFolder folder;
    fs::create_directory(folder / "folder.kxfx");
    testing::writeBytes(folder / "text.kxfx", {'h', 'e', 'l', 'l', 'o', '\n'});
    // A Windows DLL's headers: the DOS stub pointing at a PE header for x86-64.
    std::vector<uint8_t> pe(512, 0);
    pe[0] = 'M', pe[1] = 'Z', pe[0x3C] = 0x80;
    pe[0x80] = 'P', pe[0x81] = 'E', pe[0x84] = 0x64, pe[0x85] = 0x86;
    testing::writeBytes(folder / "windows.kxfx", pe);
    // The real module with its machine changed to ARM64.
    std::vector<uint8_t> arm = testing::readBytes(MODULE_PATH);
    arm[18] = 183, arm[19] = 0;
    testing::writeBytes(folder / "arm.kxfx", arm);
    struct Case {
        const char* file;
        const char* says;
    };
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

TEST(HostileModules, UsageMistakesAreRefusedBeforeAnyWork) {
    TempFolder folder;
    const std::string input = (folder / "in.png").string();
    ASSERT_EQ(vresk({"render", "-o", input, "--size", "64x64", "-q"}).code, 0);
    const std::vector<uint8_t> before = testing::readBytes(input);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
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
    EXPECT_NE(testing::readBytes(input), before);
    EXPECT_NO_THROW(readImage(input));
    testing::writeBytes(input, before);

    // The list of checks comes with the refusal.
    EXPECT_TRUE(contains(vresk({"validate", "--only", "zzz"}).err, "\n  L3  render plain 8-bit normal\n"));
    EXPECT_EQ(testing::readBytes(input), before);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"in.png"});
}

TEST(HostileModules, AnOutputThatMayNotBeReplacedIsRefusedBeforeAnyFrame) {
    TempFolder folder;
    testing::writeBytes(folder / "f.2.png", {'o', 'l', 'd'});
    ASSERT_EQ(::chmod((folder / "f.2.png").c_str(), 0444), 0);
    fs::create_directory(folder / "f.3.png");
    const Outcome r = vresk({"render", "--frames", "0-3", "-o", (folder / "f.%d.png").string(), "--size", "64x64", "-q"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "f.2.png': is read-only; it is not overwritten")) << r.err;
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"f.2.png", "f.3.png"}));
    EXPECT_EQ(testing::readBytes(folder / "f.2.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// ------------------------------------------------------------ the trace

TEST(HostileModules, TraceStreamsAndCanLeaveOutTheSamples) {
    TempFolder folder;
    const fs::path all = folder / "all.jsonl", none = folder / "none.jsonl";
    const std::vector<std::string> render = {"render", "--frames", "0-1", "--size", "64x64", "--stats", "-q"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = render;
        args.insert(args.end(), extra.begin(), extra.end());
        return vresk(args);
    };
    ASSERT_EQ(with({"--trace", all.string()}).code, 0);
    ASSERT_EQ(with({"--trace", none.string(), "--trace-samples", "none"}).code, 0);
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
    EXPECT_EQ(noneFrames.size(), 2u);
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
        for (const std::string& e : folder.entries()) done += e.size() > 0 && e[0] != '.';
        if (done >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Interrupted, SignalsKeepFinishedFramesAndRemoveTheRest) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempFolder folder;
        const fs::path trace = folder / "calls.jsonl";
        Process run({"render", "--frames", "0-499", "--size", "2048x1536", "--quality", "high", "--to", "0:100,100",
                 "--to", "499:1800,1200", "-o", (folder / "f.%04d.png").string(), "--trace", trace.string(),
                 "--trace-samples", "none", "-q"});
        ASSERT_TRUE(waitForFrames(folder, 2, 60));
        ::kill(run.pid(), signal);
        const Outcome r = run.wait();
        EXPECT_EQ(r.code, 128 + signal) << r.err;
        EXPECT_TRUE(contains(r.err, "interrupted")) << r.err;
        std::size_t frames = 0;
        for (const std::string& name : folder.entries()) {
            EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
            EXPECT_NE(name, "calls.jsonl") << "an unfinished trace appeared";
            if (name[0] == '.' || name == "calls.jsonl") continue;
            ++frames;
            EXPECT_NO_THROW(readImage(folder / name)) << name;
        }
        EXPECT_GE(frames, 2u);
        EXPECT_LT(frames, 500u) << "the render finished before the signal; the test proves nothing";
    }
}

TEST(Interrupted, ALaterRunRemovesStaleTemporariesItRecognises) {
    TempFolder folder;
    const std::vector<std::string> ours = {".out.0001.png~k3x9qa.vtmp", ".out.0007.png~000000.vtmp"};
    const std::vector<std::string> kept = {".out.0002.png~fresh1.vtmp", ".other~abcdef.tmp", ".out.png~ab.vtmp"};
    for (const auto& n : ours) testing::writeBytes(folder / n, {1, 2, 3});
    for (const auto& n : kept) testing::writeBytes(folder / n, {1, 2, 3});
    // Ours, but old: untouched for an hour. The fresh one could be another run's.
    const time_t hourAgo = time(nullptr) - 3600;
    const utimbuf old{hourAgo, hourAgo};
    for (const auto& n : ours) ASSERT_EQ(utime((folder / n).c_str(), &old), 0);
    ASSERT_EQ(utime((folder / ".other~abcdef.tmp").c_str(), &old), 0);

    ASSERT_EQ(vresk({"render", "--size", "64x64", "-o", (folder / "out.%04d.png").string(), "-q"}).code, 0);
    std::vector<std::string> expect = kept;
    expect.push_back("out.0000.png");
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(folder.entries(), expect);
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
    EXPECT_FALSE(contains(err, "bad_alloc")) << err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{});
}

} // namespace
} // namespace vresk
