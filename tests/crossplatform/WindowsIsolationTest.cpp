// The Windows vresk under Wine against modules that exit, crash or hang, and
// against Ctrl-C: each ends as it does on Linux, with the same kind of message,
// because the module runs in a child vresk.exe inside a job object.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* windowsVresk() {
    const char* exe = std::getenv("VRESK_WINDOWS_VRESK");
    return exe && *exe ? exe : nullptr;
}

// The Windows build's fixture folder, beside its bin/.
fs::path windowsFixture(const char* name) { return fs::path(windowsVresk()).parent_path().parent_path() / "fixtures" / name; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    std::erase(text, '\r'); // Wine's console ends lines with CR LF
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Outcome {
    int code = -1;
    std::string out, err;
};

class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/vresk-wine-isolation-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
        return names;
    }

private:
    fs::path path_;
};

// vresk.exe under Wine with VRESK_HOSTILE set to `mode`, run in `folder`.
class WineRun {
public:
    WineRun(std::vector<std::string> args, const std::string& mode, const fs::path& folder) : folder_(folder) {
        static int counter = 0;
        out_ = folder / (".out" + std::to_string(counter));
        err_ = folder / (".err" + std::to_string(counter++));
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VRESK_HOSTILE=", 0) != 0) env.emplace_back(*e);
        if (!mode.empty()) env.push_back("VRESK_HOSTILE=" + mode);
        args.insert(args.begin(), {WINE_RUN, windowsVresk()});
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Started in the folder, so that relative names land there.
        const fs::path here = fs::current_path();
        fs::current_path(folder);
        if (posix_spawn(&pid_, WINE_RUN, &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        fs::current_path(here);
        posix_spawn_file_actions_destroy(&files);
    }
    ~WineRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    WineRun(const WineRun&) = delete;
    WineRun& operator=(const WineRun&) = delete;
    pid_t pid() const { return pid_; }
    Outcome wait() {
        Outcome r;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        r.out = slurp(out_);
        r.err = slurp(err_);
        std::error_code ec;
        fs::remove(out_, ec);
        fs::remove(err_, ec);
        return r;
    }

private:
    fs::path folder_, out_, err_;
    pid_t pid_ = -1;
};

// Windows processes whose command line holds `marker` (Wine's processes show
// the Windows program's arguments; the script that starts Wine is left out).
int processesWith(const std::string& marker) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = slurp(e.path() / "cmdline");
        if (contains(line, marker) && !contains(line, "wine-run.sh")) ++n;
    }
    return n;
}

// Waits (bounded) until `done` holds; false if it never did.
template <class F> bool waitUntil(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

#define NEED_WINDOWS_BUILD()                                                                      \
    if (!windowsVresk()) GTEST_SKIP() << "no Windows build named (VRESK_WINDOWS_VRESK=.../vresk.exe)"

struct EndCase {
    const char* mode;
    const char* check;      // the check validate must fail
    const char* says;       // how validate says it ended
    const char* whileIn;    // where render says it was
    const char* renderSays; // how render says it ended
};

// As the Linux cases, but the time limit leaves Wine room to start a process.
const EndCase EndCases[] = {
    {"exit-load", "load", "ended the host's process (exit status 0)", "while loading it",
     "ended the process (exit status 0)"},
    {"hang-load", "load", "did not finish within 3 s", "while loading it", "did not finish within 3 s"},
    {"exit-render", "render plain 8-bit normal", "ended the host's process (exit status 0)", "while rendering frame",
     "ended the process (exit status 0)"},
    {"hang-render", "render plain 8-bit normal", "did not finish within 3 s", "while rendering frame",
     "did not finish within 3 s"},
    {"crash-render", "render plain 8-bit normal", "crashed the host (access violation, 0xC0000005)",
     "while rendering frame", "crashed (access violation, 0xC0000005)"},
};

TEST(WindowsIsolation, ValidateFailsTheCheckTheModuleEndedAndPrintsTheSummary) {
    NEED_WINDOWS_BUILD();
    Folder folder;
    const std::string module = windowsFixture("fixture_misbehaves.kxfx").string();
    std::vector<std::unique_ptr<WineRun>> runs;
    for (const EndCase& c : EndCases)
        runs.push_back(std::make_unique<WineRun>(
            std::vector<std::string>{"validate", module, "--strictness", "3", "--timeout", "3"}, c.mode, folder.path()));
    for (std::size_t i = 0; i < std::size(EndCases); ++i) {
        const EndCase& c = EndCases[i];
        SCOPED_TRACE(c.mode);
        const Outcome r = runs[i]->wait();
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, std::string("FAIL  ") + (std::string(c.check) == "load" ? "L1" : "L3") + "  " +
                                        c.check + ": the "))
            << r.out;
        EXPECT_TRUE(contains(r.out, c.says)) << r.out;
        EXPECT_TRUE(contains(r.out, "replay: vresk validate ")) << r.out;
        EXPECT_TRUE(contains(r.out, "the module FAILED validation")) << r.out;
    }
}

TEST(WindowsIsolation, RenderSaysWhereTheModuleEndedIt) {
    NEED_WINDOWS_BUILD();
    Folder folder;
    const std::string module = windowsFixture("fixture_misbehaves.kxfx").string();
    std::vector<std::unique_ptr<WineRun>> runs;
    for (const EndCase& c : EndCases)
        runs.push_back(std::make_unique<WineRun>(
            std::vector<std::string>{"render", "--module", module, "--frames", "0-3", "--size", "64x64", "--stats", "--timeout",
                                     "3", "-q"},
            c.mode, folder.path()));
    for (std::size_t i = 0; i < std::size(EndCases); ++i) {
        const EndCase& c = EndCases[i];
        SCOPED_TRACE(c.mode);
        const Outcome r = runs[i]->wait();
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.whileIn)) << r.err;
        EXPECT_TRUE(contains(r.err, c.renderSays)) << r.err;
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

// Ctrl-C reaches vresk.exe as Wine passes SIGINT on: 130, as on Linux, and the
// child with the module hanging in it ends too (its job ends with vresk). The
// signal waits for the child: Wine drops a SIGINT that comes while it is still
// starting a program (exit status 0).
TEST(WindowsIsolation, CtrlCEndsTheRenderAndItsChild) {
    NEED_WINDOWS_BUILD();
    Folder folder;
    const std::string module = windowsFixture("fixture_misbehaves.kxfx").string();
    // A name no other run uses, to find this run's processes by.
    const std::string marker = "--size=" + std::to_string(100 + getpid() % 800) + "x64";
    WineRun run({"render", "--module", module, marker, "--timeout", "0", "-q"}, "hang-render", folder.path());
    // The parent and its child are both up once two processes carry the marker.
    ASSERT_TRUE(waitUntil([&] { return processesWith(marker) >= 2; }));
    kill(run.pid(), SIGINT);
    const Outcome r = run.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_TRUE(waitUntil([&] { return processesWith(marker) == 0; }, std::chrono::seconds(20)))
        << "the child outlived vresk.exe";
}

} // namespace
