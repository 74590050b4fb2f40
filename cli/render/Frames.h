// The frames of a render: each one read, rendered by a host, placed on its
// canvas and written, several at once on a pool of workers.
#pragma once

#include "imageio/Image.h"
#include "render/Canvas.h"
#include "render/Hosts.h"
#include "render/Input.h"
#include "render/Plan.h"

#include <simhost/Host.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vresk {
class Progress;
class TraceFile;
} // namespace vresk

namespace vresk::render {

struct FrameOutcome {
    int64_t frame = 0;
    double readSeconds = 0.0;
    std::string path;
    std::string digest;
    int32_t width = 0, height = 0;
    int32_t originX = 0, originY = 0;
    double renderSeconds = 0.0;
    double writeSeconds = 0.0;
    double digestSeconds = 0.0;
    bool balanced = true;
};

struct FramesRun {
    std::vector<FrameOutcome> outcomes;
    std::vector<int64_t> failed; // with keepGoing, unsorted
    double seconds = 0.0;
};

class FrameRenderer {
public:
    // `trace`, when given, receives each frame's call log as the frame renders.
    FrameRenderer(const RenderPlan& plan, const Input& input, Hosts& hosts, RatioValue aspect, TraceFile* trace)
        : plan_(plan), input_(input), hosts_(hosts), aspect_(aspect), trace_(trace) {}

    FrameOutcome render(size_t slot, int64_t frame, Progress& progress);

private:
    simhost::RenderSettings baseSettings(const Geometry& g, Depth depth) const;
    static void checkResult(const simhost::RenderResult& result, int64_t frame);
    // The host's output in the file's pixel space, on the canvas asked for;
    // an extended canvas written to a file holds the layer and what the
    // render made beside it, no more (an EXR in whole blocks of its codec).
    // One copy out of the host's rows, on the frame's threads.
    Image onCanvas(const simhost::Image& output, const Geometry& g, size_t slot,
                   const simhost::RenderSettings& settings, const ImageInfo& info) const;
    void copyOut(const simhost::Image& output, const Bounds& src, Image& image, const Bounds& part) const;
    static Bounds layerOnCanvas(const Geometry& g);
    // The blocks an extended canvas is trimmed in; none when it is not trimmed.
    std::optional<BlockSize> trimBlocks(const ImageInfo& info) const;
    Image trimmed(Image image, const Geometry& g, const BlockSize& blocks) const;
    void describe(const Image& image, FrameOutcome& out) const;
    void write(const Image& image, const ImageInfo& info, int64_t frame, FrameOutcome& out) const;
    static void toStandardOutput(const std::string& bytes);
    // A sequence says what its frames could not keep once, not once a frame.
    void warnOnce(const std::vector<std::string>& warnings) const;

    const RenderPlan& plan_;
    const Input& input_;
    Hosts& hosts_;
    const RatioValue aspect_;
    TraceFile* const trace_;
    mutable std::mutex warnedMutex_;
    mutable std::set<std::string> warned_;

public:
    bool statsWanted = false;
};

// Frames go to the hosts in order, one worker thread per host; the first
// failure stops the others after the frame they are on. SIGINT and SIGTERM
// (a farm's cancel) end the process at once (exitCleanlyOnInterrupt): frames
// written stay, those in flight leave no file.
// With `keepGoing` a frame that fails (Failure) is logged and counted in
// `failed`, and the others go on.
FramesRun renderFrames(const RenderPlan& plan, FrameRenderer& renderer, bool showProgress, bool logFrames,
                       bool keepGoing = false);

} // namespace vresk::render
