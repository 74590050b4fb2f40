/*
 * Adds up the outcomes of a finished run and prints one JSON object to the command output, while
 * warnings go to stderr and so stay out of that JSON. Times and pixels are summed over the
 * outcomes; the frame size and origin come from the first outcome alone, and the layer size from
 * the input's first header.
 */
#include "render/Report.h"

#include "render/Args.h"
#include "render/Frames.h"
#include "render/Input.h"
#include "render/Plan.h"

#include <simhost/CommandOutput.h>
#include <simhost/Json.h>

#include <cstdio>
#include <iostream>

namespace vresk::render {

void printWarnings(const ImageHeader& first) {
    for (const std::string& w : first.info.warnings) std::fprintf(stderr, "vresk: warning: %s\n", w.c_str());
}

void printStats(const RenderArgs& a, const RenderPlan& plan, const Input& input, RatioValue aspect,
                const FramesRun& run, const Timings& t) {
    namespace json = simhost::json;
    // Reading starts from the time already in t.read; per-frame read times are added only when the
    // plan has input frames.
    double readSeconds = t.read, renderSeconds = 0.0, writeSeconds = 0.0, digestSeconds = 0.0, megapixels = 0.0;
    bool balanced = true;
    json::Value digests = json::Value::array();
    for (const FrameOutcome& o : run.outcomes) {
        if (plan.inputFrames) readSeconds += o.readSeconds;
        renderSeconds += o.renderSeconds;
        writeSeconds += o.writeSeconds;
        digestSeconds += o.digestSeconds;
        // The cast makes the product floating point, so a large frame cannot overflow an int: 1920
        // by 1080 adds 2.0736.
        megapixels += double(o.width) * o.height / 1e6;
        balanced = balanced && o.balanced;
        digests.push_back(o.digest);
    }
    // Needs at least one outcome, since front() has no element to return from an empty run.
    const FrameOutcome& first = run.outcomes.front();
    const ImageHeader& layer = input.first();
    const json::Value phases{{"read", readSeconds},     {"load", t.load},        {"render", renderSeconds},
                             {"digest", digestSeconds}, {"write", writeSeconds}, {"frames", run.seconds},
                             {"total", secondsSince(t.started)}};
    // The rate divides by summed render time, not by run.seconds: two frames of 2 megapixels
    // taking 1 s each give 2, even if they overlapped.
    json::Value stats{{"input", a.input.empty() ? "test card" : a.input},
                      {"output", plan.output ? json::Value(a.output) : json::Value(nullptr)},
                      {"module", plan.modulePath},
                      {"layerWidth", layer.width},
                      {"layerHeight", layer.height},
                      {"width", first.width},
                      {"height", first.height},
                      {"originX", first.originX},
                      {"originY", first.originY},
                      {"canvas", canvasName(plan.canvas)},
                      {"depth", depthName(plan.forcedDepth.value_or(layer.depth))},
                      {"quality", a.quality},
                      {"path", a.path},
                      {"downsample", std::to_string(plan.down.x) + "x" + std::to_string(plan.down.y)},
                      {"pixelAspect", std::to_string(aspect.num) + "/" + std::to_string(aspect.den)},
                      {"frames", run.outcomes.size()},
                      {"threads", plan.threads},
                      {"seconds", phases},
                      {"megapixelsPerSecond", renderSeconds > 0.0 ? megapixels / renderSeconds : 0.0},
                      {"balanced", balanced}};
    // A single outcome gives a plain string, several an array in the order of the outcomes.
    if (run.outcomes.size() == 1) stats["sha256"] = first.digest;
    else stats["sha256"] = digests;
    simhost::commandOutput() << json::text(stats, 2) << std::endl;
}

} // namespace vresk::render
