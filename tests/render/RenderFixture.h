// The effect module in the simulated host, with a layer whose pixels tell where
// they came from: red = 4 x, green = 5 y, blue 128, alpha 255 (8-bit scale).
#pragma once

#include "simhost/Host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vresk::render {

using simhost::Depth;

inline constexpr Depth AllDepths[] = {Depth::Bits8, Depth::Bits16, Depth::Float};

// A render at `depth` (the smart pair with `smart`) whose calls go to `log`.
inline simhost::RenderSettings loggedSettings(simhost::CallLog& log, Depth depth, bool smart = false) {
    simhost::RenderSettings settings;
    settings.depth = depth;
    settings.smart = smart;
    settings.log = &log;
    return settings;
}

inline simhost::Image codedLayer(int32_t width = 64, int32_t height = 48) {
    simhost::Image layer(width, height, Depth::Bits8);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            layer.setChannel(x, y, 0, 255);
            layer.setChannel(x, y, 1, 4 * x);
            layer.setChannel(x, y, 2, 5 * y);
            layer.setChannel(x, y, 3, 128);
        }
    }
    return layer;
}

// Channel c of an image at buffer (x, y), in the 8-bit scale.
inline double level8(const simhost::Image& image, int32_t x, int32_t y, int c) {
    const double max = image.depth() == Depth::Bits8 ? 255.0
                       : image.depth() == Depth::Bits16 ? 65535.0
                                                        : 1.0;
    return image.channel(x, y, c) * 255.0 / max;
}

struct Drag {
    double fromX, fromY, toX, toY; // full-resolution layer pixels
    double reach, radius;
};

class RenderTest : public testing::Test {
protected:
    void SetUp() override {
        simhost::HostOptions options;
        options.threads = 3;
        host = simhost::Host::open(VRESK_MODULE_FILE, options);
    }

    void setDrag(const Drag& d) {
        host->setParam("From", simhost::ParamTrack::constant(d.fromX, d.fromY));
        host->setParam("To", simhost::ParamTrack::constant(d.toX, d.toY));
        host->setParam("Reach", simhost::ParamTrack::constant(d.reach));
        host->setParam("Radius", simhost::ParamTrack::constant(d.radius));
    }

    // Operation names of the log, samplers and the entry itself left out.
    static std::vector<std::string> operations(const simhost::CallLog& log) {
        std::vector<std::string> ops;
        for (const simhost::CallRecord& r : log.records()) {
            if (r.operation != "subpixelSample" && r.operation != "areaSample" &&
                r.operation != "MainEntry") {
                ops.push_back(r.operation);
            }
        }
        return ops;
    }

    static std::string argOf(const simhost::CallRecord& r, const char* name) {
        const std::string* value = r.arg(name);
        return value ? *value : "(none)";
    }

    std::unique_ptr<simhost::Host> host;
};

} // namespace vresk::render
