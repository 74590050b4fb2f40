// Running the built vresk for the farm tests, and what they compare.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vresk::farmtest {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs a program (a path) with these arguments in `folder`, with no shell
// between; stdout and stderr are captured.
Outcome run(const std::vector<std::string>& argv, const std::filesystem::path& folder);
// The built vresk.
Outcome vresk(const std::vector<std::string>& args, const std::filesystem::path& folder);

std::string slurp(const std::filesystem::path& path);
bool contains(const std::string& text, const std::string& part);
size_t countOf(const std::string& text, const std::string& part);

// The pixel digest of every regular file in `folder` whose name starts with
// `prefix`, by file name.
std::map<std::string, std::string> digests(const std::filesystem::path& folder, const std::string& prefix);

// Files in `folder` (recursively) whose name marks a write in progress or left behind.
std::vector<std::string> temporaryFiles(const std::filesystem::path& folder);

// The PNG files in `folder` (not below it) that decode, and those that do not.
struct PngFrames {
    size_t whole = 0;
    std::vector<std::string> broken;
};
PngFrames pngFrames(const std::filesystem::path& folder);

// Polls `done` every 50 ms until it holds or `limit` passes; whether it held.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

// "submitted job 12 (slurm)" -> "12"
std::string submittedJob(const std::string& out);

// A fresh folder for one test, removed afterwards.
class Folder {
public:
    explicit Folder(const std::string& name);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace vresk::farmtest
