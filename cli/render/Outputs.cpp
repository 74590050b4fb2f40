#include "render/Outputs.h"
#include "common/Errors.h"

#include "imageio/AtomicFile.h"
#include "imageio/ImageFile.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vresk {

namespace {

// Older than this, a temporary file of ours belongs to no run still writing it.
constexpr std::chrono::minutes StaleAfter{15};

// Where reading or writing `name` lands, links followed: an existing file's
// device and inode, otherwise its full name.
std::string placeOf(const std::string& name) {
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0)
        return "#" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(name, ec), ec);
    return ec ? name : full.string();
}

// Refuses outputs that land on one file (two frames whose names are links to
// it: one result would be lost) or on a file another frame reads (read after
// it is written, that frame would be warped twice).
void checkFramesApart(const std::vector<std::string>& inputs, const OutputPattern& pattern,
                      const std::vector<int64_t>& frames, const std::vector<int64_t>& todo) {
    std::map<std::string, int64_t> written;
    for (int64_t f : todo) {
        const std::string name = pattern.forFrame(f);
        const auto [at, fresh] = written.emplace(placeOf(name), f);
        if (!fresh)
            throw UsageError("the outputs of frames " + std::to_string(at->second) + " and " + std::to_string(f) +
                             " are one file ('" + pattern.forFrame(at->second) + "' and '" + name +
                             "'); one result would be lost");
    }
    if (inputs.size() != frames.size()) return; // one input file, read whole before any frame is written
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto hit = written.find(placeOf(inputs[i]));
        if (hit != written.end() && hit->second != frames[i])
            throw UsageError("the output of frame " + std::to_string(hit->second) + " '" +
                             pattern.forFrame(hit->second) + "' is the input of frame " + std::to_string(frames[i]) +
                             " '" + inputs[i] + "'; that frame would read a frame already warped");
    }
}

void checkFolderWritable(const std::string& file, const std::filesystem::path& folder) {
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (!std::filesystem::exists(status))
        throw Failure("'" + file + "': cannot be written: its folder '" + folder.string() + "' does not exist");
    if (!std::filesystem::is_directory(status))
        throw Failure("'" + file + "': cannot be written: '" + folder.string() + "' is not a folder");
#if !defined(_WIN32)
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw Failure("'" + file + "': cannot be written: its folder '" + folder.string() + "' is not writable by you");
#endif
}

} // namespace

void prepareOutputs(const std::vector<std::string>& inputs, const std::string& trace, const OutputPattern* pattern,
                    const std::vector<int64_t>& frames, const std::vector<int64_t>& todo, const std::string& module,
                    bool tidy) {
    // Writing the module file would destroy the program being run.
    if (!trace.empty() && !module.empty() && AtomicFile::samePlace(trace, module))
        throw UsageError("--trace '" + trace + "' is the effect module '" + module + "'; give the trace a name of its own");
    if (pattern && !module.empty())
        for (int64_t f : todo)
            if (AtomicFile::samePlace(pattern->forFrame(f), module))
                throw UsageError("the output of frame " + std::to_string(f) + " '" + pattern->forFrame(f) +
                                 "' is the effect module '" + module + "'");
    if (!trace.empty()) {
        // Refused now, not after every frame: a name the folder cannot hold.
        AtomicFile::checkReplaceable(trace);
    }
    if (pattern) checkFramesApart(inputs, *pattern, frames, todo);
    // A trace over a file the render reads or writes would destroy it.
    if (!trace.empty())
        for (const std::string& input : inputs)
            if (AtomicFile::samePlace(trace, input))
                throw UsageError("--trace '" + trace + "' is the input file" +
                                 (input == trace ? std::string() : " '" + input + "'") +
                                 "; give the trace a name of its own");
    if (pattern) {
        if (!trace.empty())
            for (int64_t f : frames)
                if (AtomicFile::samePlace(trace, pattern->forFrame(f)))
                    throw UsageError("--trace '" + trace + "' is the output of frame " + std::to_string(f) +
                                     "; give the trace a name of its own");
        std::set<std::filesystem::path> folders;
        for (int64_t f : todo) {
            const std::string name = pattern->forFrame(f);
            AtomicFile::checkReplaceable(name);
            // A frame number may be in a folder's name as well.
            std::filesystem::path folder = std::filesystem::path(name).parent_path();
            if (folder.empty()) folder = ".";
            if (folders.insert(folder).second) checkFolderWritable(name, folder);
        }
    }
    if (!tidy) return;
    if (pattern && !frames.empty())
        AtomicFile::removeStale(std::filesystem::path(pattern->forFrame(frames.front())).parent_path(), StaleAfter);
    if (!trace.empty()) AtomicFile::removeStale(std::filesystem::path(trace).parent_path(), StaleAfter);
}

} // namespace vresk
