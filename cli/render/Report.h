// What a render says when it is done: the file's warnings, and --stats.
#pragma once

#include "common/Values.h"
#include "imageio/ImageFile.h"
#include "render/Clock.h"

namespace vresk::render {

struct FramesRun;
class Input;
struct RenderArgs;
struct RenderPlan;

void printWarnings(const ImageHeader& first);

struct Timings {
    double read = 0.0;
    double load = 0.0;
    Clock::time_point started;
};

void printStats(const RenderArgs& a, const RenderPlan& plan, const Input& input, RatioValue aspect,
                const FramesRun& run, const Timings& t);

} // namespace vresk::render
