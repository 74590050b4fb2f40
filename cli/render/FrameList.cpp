/*
 * Decides which frames need rendering by looking for their output files, and words the lines that
 * report on frames. The presence check reserves nothing, so its answer holds for that moment.
 */
#include "render/FrameList.h"

#include <cstdio>
#include <system_error>

namespace vresk {

bool frameOutputPresent(const OutputPattern& output, int64_t frame, const std::filesystem::path& base) {
    const std::filesystem::path name = output.forFrame(frame);
    // With an error_code, a lookup that fails does not throw but counts as no output, so the frame
    // is rendered.
    std::error_code ec;
    // A folder under the frame's name is no output.
    return std::filesystem::is_regular_file(base.empty() || name.is_absolute() ? name : base / name, ec);
}

std::vector<int64_t> missingFrames(const OutputPattern& output, const std::vector<int64_t>& frames,
                                   const std::filesystem::path& base) {
    std::vector<int64_t> missing;
    for (int64_t f : frames)
        if (!frameOutputPresent(output, f, base)) missing.push_back(f);
    return missing;
}

std::vector<int64_t> framesOf(const FrameRange& range) {
    std::vector<int64_t> frames;
    frames.reserve(static_cast<size_t>(range.count()));
    for (int64_t i = 0; i < range.count(); ++i) frames.push_back(range.at(i));
    return frames;
}

std::vector<int64_t> framesToRender(const FrameRange& range, const OutputPattern* output, bool skipExisting) {
    std::vector<int64_t> frames = framesOf(range);
    // Without an output pattern there are no files to look for, so the whole range stays.
    if (!skipExisting || !output) return frames;
    std::vector<int64_t> todo;
    for (int64_t f : frames) {
        if (frameOutputPresent(*output, f))
            std::fprintf(stderr, "frame %lld: %s is there, skipped\n", static_cast<long long>(f),
                         output->forFrame(f).c_str());
        else
            todo.push_back(f);
    }
    return todo;
}

// An empty path gives "frame 7: rendered (1.50 s)".
std::string frameDoneLine(int64_t frame, const std::string& path, double seconds) {
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    return "frame " + std::to_string(frame) + (path.empty() ? std::string(": rendered") : ": wrote " + path) +
           " (" + time + ")";
}

std::string describeFrames(const std::vector<int64_t>& frames) {
    std::string text;
    for (size_t i = 0; i < frames.size();) {
        // `j` moves to the last frame of an unbroken run: 0, 1, 2, 5 gives "0-2, 5". The list
        // should ascend, as runs are found between neighbours only; a repeated frame starts a new
        // run.
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(frames[i]);
        if (j > i) text += "-" + std::to_string(frames[j]);
        i = j + 1;
    }
    return text;
}

} // namespace vresk
