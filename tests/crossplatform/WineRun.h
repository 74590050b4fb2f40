// Runs of the Windows vresk.exe under Wine for the Linux build's tests: in a
// folder, with output in files (a Wine server started by a run outlives it and
// would hold a pipe open), the environment variable VRESK_HOSTILE as asked.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace wine {

namespace fs = std::filesystem;

inline const char* windowsVresk() {
    const char* exe = std::getenv("VRESK_WINDOWS_VRESK");
    return exe && *exe ? exe : nullptr;
}

// The Windows build's fixture folder, beside its bin/.
inline fs::path windowsFixture(const char* name) { return fs::path(windowsVresk()).parent_path().parent_path() / "fixtures" / name; }

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    std::erase(text, '\r'); // Wine's console ends lines with CR LF
    return text;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A top-level field of the --stats JSON as text (a string without its quotes).
inline std::string field(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "(missing)";
    at += key.size() + 3;
    while (at < json.size() && json[at] == ' ') ++at;
    if (at < json.size() && json[at] == '"') {
        const size_t end = json.find('"', at + 1);
        return json.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    const size_t end = json.find_first_of(",\n}", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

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

enum class Build { Windows, Linux };

// vresk.exe under Wine (or the Linux vresk) with VRESK_HOSTILE set to `mode`,
// run in `folder`; its output kept in a folder of its own.
class WineRun {
public:
    WineRun(std::vector<std::string> args, const std::string& mode, const fs::path& folder,
            Build build = Build::Windows) {
        static Folder logs;
        static int counter = 0;
        out_ = logs.path() / ("out" + std::to_string(counter));
        err_ = logs.path() / ("err" + std::to_string(counter++));
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VRESK_HOSTILE=", 0) != 0) env.emplace_back(*e);
        if (!mode.empty()) env.push_back("VRESK_HOSTILE=" + mode);
        if (build == Build::Windows) args.insert(args.begin(), {WINE_RUN, windowsVresk()});
        else args.insert(args.begin(), VRESK_EXE);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Started in the folder, so that relative names land there.
        const fs::path here = fs::current_path();
        fs::current_path(folder);
        if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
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
    fs::path out_, err_;
    pid_t pid_ = -1;
};

// Windows processes whose command line holds `marker` (Wine's processes show
// the Windows program's arguments; the script that starts Wine is left out).
inline int processesWith(const std::string& marker) {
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
    if (!wine::windowsVresk()) GTEST_SKIP() << "no Windows build named (VRESK_WINDOWS_VRESK=.../vresk.exe)"

} // namespace wine
