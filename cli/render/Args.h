// The flags of vresk render as they were given, before any of them is checked.
#pragma once

#include <string>
#include <vector>

namespace vresk::render {

// Keeps numbers, sizes and ranges as the text that was typed, so that later code can parse them
// and complain in its own words. The initial values are the defaults for flags not given: normal
// quality, the smart path, all trace samples and a timeout of 300.
struct RenderArgs {
    std::string input;
    std::string output;
    std::string module;
    std::vector<std::string> from, to, reach, radius;
    std::string quality = "normal";
    std::string path = "smart";
    std::string depth;
    std::string downsample;
    std::string pixelAspect;
    std::string frames;
    std::string crop;
    std::string canvas;
    std::string part;
    std::string layer;
    std::string type;
    std::string compression;
    std::string maxMemory;
    std::string size;
    std::string trace;
    std::string traceSamples = "all";
    std::string threads;
    double timeout = 300.0;
    bool quiet = false;
    bool stats = false;
    bool skipExisting = false;
    bool overlay = false;
    bool check = false;
    bool keepGoing = false;
};

} // namespace vresk::render
