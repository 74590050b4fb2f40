#include "render/Outputs.h"
#include "common/Errors.h"

#include "imageio/AtomicFile.h"
#include "imageio/ImageFile.h"

#include <chrono>
#include <filesystem>

namespace vresk {

namespace {

// Older than this, a temporary file of ours belongs to no run still writing it.
constexpr std::chrono::minutes StaleAfter{15};

} // namespace

void prepareOutputs(const std::vector<std::string>& inputs, const std::string& trace, const OutputPattern* pattern,
                    const std::vector<int64_t>& frames, const std::vector<int64_t>& todo) {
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
        for (int64_t f : todo) {
            try {
                AtomicFile::checkReplaceable(pattern->forFrame(f));
            } catch (const ImageError& e) {
                throw Failure(e.what());
            }
        }
    }
    if (pattern && !frames.empty())
        AtomicFile::removeStale(std::filesystem::path(pattern->forFrame(frames.front())).parent_path(), StaleAfter);
    if (!trace.empty()) AtomicFile::removeStale(std::filesystem::path(trace).parent_path(), StaleAfter);
}

} // namespace vresk
