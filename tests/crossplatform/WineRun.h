// Runs of the Windows vresk.exe under Wine for the Linux build's tests, through
// the tests' one way to run programs: in a folder, with output in files (a Wine
// server started by a run outlives it and would hold a pipe open), the
// environment variable VRESK_HOSTILE as asked.
#pragma once

#include "support/Files.h"
#include "support/Run.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A top-level field of the --stats JSON as text (a string without its quotes,
// an array whole); empty where it is missing.
using vresk::testing::statsField;

using Outcome = vresk::testing::Outcome;
using Folder = vresk::testing::TempFolder;

enum class Build { Windows, Linux };

// vresk.exe under Wine (or the Linux vresk) with VRESK_HOSTILE set to `mode`,
// run in `folder`.
class WineRun : public vresk::testing::Process {
public:
    WineRun(std::vector<std::string> args, const std::string& mode, const fs::path& folder,
            Build build = Build::Windows)
        : Process(command(std::move(args), build), options(mode, folder)) {}
    Outcome wait() {
        Outcome r = Process::wait();
        // Wine's console ends lines with CR LF.
        std::erase(r.out, '\r');
        std::erase(r.err, '\r');
        return r;
    }

private:
    static std::vector<std::string> command(std::vector<std::string> args, Build build) {
        if (build == Build::Windows) args.insert(args.begin(), {WINE_RUN, windowsVresk()});
        else args = vresk::testing::vreskCommand(std::move(args));
        return args;
    }
    static vresk::testing::RunOptions options(const std::string& mode, const fs::path& folder) {
        vresk::testing::RunOptions o = vresk::testing::RunOptions::in(folder);
        o.env["VRESK_HOSTILE"] = mode.empty() ? std::nullopt : std::optional<std::string>(mode);
        return o;
    }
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
