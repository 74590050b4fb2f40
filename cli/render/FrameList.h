// What makes a render safe to run as one task of a farm job: it renders exactly
// the frames asked for, can leave frames whose output is already there, says per
// frame when it is done. A scheduler's cancel (SIGTERM) ends it at once with the
// files of unfinished frames removed, as any render (see Signals.h).
#pragma once

#include "common/Values.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vresk {

// Whether a frame's output is there. A file under the output's name is whole:
// every output is written beside it and renamed into place at the end.
bool frameOutputPresent(const OutputPattern& output, int64_t frame, const std::filesystem::path& base = {});

// The frames of `range` whose output is not there, in order.
std::vector<int64_t> missingFrames(const OutputPattern& output, const std::vector<int64_t>& frames,
                                   const std::filesystem::path& base = {});

std::vector<int64_t> framesOf(const FrameRange& range);

// The frames a render works on: all of `range`, or with `skipExisting` only those
// whose output is missing; one line on stderr for each frame left as it is.
std::vector<int64_t> framesToRender(const FrameRange& range, const OutputPattern* output, bool skipExisting);

// The line logged when a frame is finished (no newline).
std::string frameDoneLine(int64_t frame, const std::string& path, double seconds);

// Frames as short ranges: "0-7, 9, 12-13".
std::string describeFrames(const std::vector<int64_t>& frames);

} // namespace vresk
