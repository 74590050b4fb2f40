#include "render/Outputs.h"
#include "common/Errors.h"

#include "imageio/AtomicFile.h"
#include "imageio/ImageFile.h"

#include <chrono>
#include <filesystem>
#include <set>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace vresk {

namespace {

// Older than this, a temporary file of ours belongs to no run still writing it.
constexpr std::chrono::minutes StaleAfter{15};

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
                    const std::vector<int64_t>& frames, const std::vector<int64_t>& todo, bool tidy) {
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
            try {
                AtomicFile::checkReplaceable(name);
            } catch (const ImageError& e) {
                throw Failure(e.what());
            }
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
