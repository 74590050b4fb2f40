// Running the built vresk for the farm tests, and what they compare.
#pragma once

#include "support/Files.h"
#include "support/Run.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vresk::farmtest {

using testing::contains;
using testing::countOf;
using testing::Outcome;
using testing::slurp;
// A fresh folder for one test, removed afterwards.
using Folder = testing::TempFolder;

// A program (found on PATH unless a path) with these arguments, run in
// `folder`; the built vresk, run in `folder`.
Outcome run(std::vector<std::string> argv, const std::filesystem::path& folder);
Outcome vresk(std::vector<std::string> args, const std::filesystem::path& folder);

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

} // namespace vresk::farmtest
