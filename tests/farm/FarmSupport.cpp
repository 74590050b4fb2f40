#include "FarmSupport.h"

#include "imageio/ImageFile.h"
#include "imageio/Sha256.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace vresk::farmtest {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

Outcome vresk(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    std::vector<std::string> argv = {VRESK_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, folder);
}

Outcome run(const std::vector<std::string>& given, const std::filesystem::path& folder) {
    static int counter = 0;
    const auto logs = std::filesystem::temp_directory_path() / ("vresk-farm-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(logs);
    const auto out = logs / ("out" + std::to_string(counter));
    const auto err = logs / ("err" + std::to_string(counter++));
    std::vector<std::string> argv = given;
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot run " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    std::error_code ec;
    std::filesystem::remove(logs, ec); // once empty
    return r;
}

std::map<std::string, std::string> digests(const std::filesystem::path& folder, const std::string& prefix) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.rfind(prefix, 0) == 0) all[name] = pixelDigest(readImage(e.path()));
    }
    return all;
}

std::vector<std::string> temporaryFiles(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // Any temporary name: ".NAME~xxxxxx.vtmp" as vresk makes them, or a plain ".tmp".
        const auto endsWith = [&](std::string_view end) {
            return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
        };
        if (e.is_regular_file() && (endsWith(".tmp") || endsWith(".vtmp")))
            found.push_back(e.path().string());
    }
    return found;
}

PngFrames pngFrames(const std::filesystem::path& folder) {
    PngFrames frames;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().extension() != ".png") continue;
        try {
            (void)readImage(e.path());
            ++frames.whole;
        } catch (const std::exception&) {
            frames.broken.push_back(e.path().string());
        }
    }
    return frames;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string submittedJob(const std::string& out) {
    const std::string lead = "submitted job ";
    const size_t at = out.find(lead);
    if (at == std::string::npos) return {};
    const size_t end = out.find(' ', at + lead.size());
    return out.substr(at + lead.size(), end - at - lead.size());
}

Folder::Folder(const std::string& name) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("vresk-farm-" + name + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

Folder::~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace vresk::farmtest
