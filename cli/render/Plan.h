// The call of vresk render, checked: what is read, rendered and written, and
// how. Every mistake in the flags is found here, before any work is done.
#pragma once

#include "common/RenderRules.h"
#include "common/Values.h"
#include "imageio/Image.h"
#include "imageio/ImageFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vresk::render {

struct RenderArgs;

// What an output holds: the input's frame (its display window), the effect's
// whole result around the layer, or the layer's own bounds (--crop layer).
enum class Canvas { Input, Extended, Layer };

const char* canvasName(Canvas c);

// Everything about the call, checked before any work is done.
struct RenderPlan {
    FrameRange frames;
    std::vector<int64_t> todo; // the frames to render: all, or with --skip-existing those not there
    std::string inputFile;                   // empty: the test card
    std::optional<FramePattern> inputFrames; // a sequence's name
    std::optional<FramePattern> output;
    std::string outputFormat;
    // With -o - (or -o FORMAT:-): the name whose extension picks the format
    // of what goes to standard output; empty for files.
    std::string standardOutput;
    Canvas canvas = Canvas::Extended;
    ReadOptions read;
    std::string type;
    std::string compression;
    std::optional<uint64_t> maxMemory;
    Downsample down;
    std::optional<RatioValue> aspect;
    unsigned threads = 1;
    size_t workers = 1; // frames in flight
    std::vector<Control> controls;
    std::optional<CardSize> cardSize;
    std::optional<Depth> forcedDepth;
    std::string modulePath;
    bool smart = true;
    int32_t quality = 0;
    bool overlay = false;
    bool traceSamples = true; // sampler calls in the trace

    bool hasInput() const { return !inputFile.empty(); }
    std::string inputFor(int64_t frame) const { return inputFrames ? inputFrames->forFrame(frame) : inputFile; }
};

// Throws UsageError for any flag that is wrong on its own or with the others.
RenderPlan parseRender(const RenderArgs& a);

// The files the render reads: one, each frame's of a sequence, or none (the test card).
std::vector<std::string> inputNames(const RenderPlan& plan);

} // namespace vresk::render
