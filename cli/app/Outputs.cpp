#include "app/Outputs.h"

#include "imageio/AtomicFile.h"
#include "imageio/ImageFile.h"

#include <chrono>
#include <filesystem>

namespace vresk {

namespace {

// Older than this, a temporary file of ours belongs to no run still writing it.
constexpr std::chrono::minutes StaleAfter{15};

} // namespace

void prepareOutputs(const std::string& input, const std::string& trace, const OutputPattern* pattern,
                    const FrameRange& frames) {
    // A trace over a file the render reads or writes would destroy it.
    if (!trace.empty() && !input.empty() && AtomicFile::samePlace(trace, input))
        throw UsageError("--trace '" + trace + "' is the input file; give the trace a name of its own");
    if (pattern)
        for (int64_t f = frames.first; f <= frames.last; ++f) {
            const std::string path = pattern->forFrame(f);
            if (!trace.empty() && AtomicFile::samePlace(trace, path))
                throw UsageError("--trace '" + trace + "' is the output of frame " + std::to_string(f) +
                                 "; give the trace a name of its own");
            try {
                AtomicFile::checkReplaceable(path);
            } catch (const ImageError& e) {
                throw Failure(e.what());
            }
        }
    if (pattern) AtomicFile::removeStale(std::filesystem::path(pattern->forFrame(frames.first)).parent_path(), StaleAfter);
    if (!trace.empty()) AtomicFile::removeStale(std::filesystem::path(trace).parent_path(), StaleAfter);
}

} // namespace vresk
