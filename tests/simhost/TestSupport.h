// Shared helpers of the host's tests: module paths, a command to call host
// operations from, and images whose pixel values tell where they came from.
#pragma once

#include "simhost/Host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace simtest {

inline std::string fixturePath(const char* name) {
    return std::string(FIXTURE_GOOD_PATH).replace(std::string(FIXTURE_GOOD_PATH).rfind("fixture_good"),
                                                  12, name);
}

// The well-behaved fixture, set up; shared loading keeps the tests quick.
inline std::unique_ptr<simhost::Host> goodHost(simhost::HostOptions options = {}) {
    return simhost::Host::open(FIXTURE_GOOD_PATH, options);
}

// A command the calling thread serves, so that a test can call the host's
// operations directly (broker, utilities, samplers) and read the books after.
struct Sandbox {
    explicit Sandbox(int32_t command = CmdRender, const simhost::Image* layer = nullptr,
                     simhost::RenderSettings settings = {})
        : host(goodHost()), cmd(host->prepare(command, layer, settings)) {
        scope.emplace(*cmd);
    }
    template <class Suite>
    const Suite* suite(const char* name, int32_t version) {
        const void* table = nullptr;
        EXPECT_EQ(cmd->input.suiteBroker->acquireSuite(name, version, &table), 0) << name;
        return static_cast<const Suite*>(table);
    }
    std::unique_ptr<simhost::Host> host;
    std::unique_ptr<simhost::Command> cmd;
    std::optional<simhost::Command::Scope> scope;
};

// Channel values that encode the position: alpha = 255, red = x, green = y,
// blue = x + 10 * y (each modulo 256, in the depth's own scale).
inline void encodePositions(simhost::Image& image) {
    for (int32_t y = 0; y < image.height(); ++y)
        for (int32_t x = 0; x < image.width(); ++x) {
            const double scale = image.depth() == simhost::Depth::Float ? 1.0 / 255.0
                                 : image.depth() == simhost::Depth::Bits16 ? 257.0
                                                                            : 1.0;
            image.setChannel(x, y, 0, 255 * scale);
            image.setChannel(x, y, 1, (x % 256) * scale);
            image.setChannel(x, y, 2, (y % 256) * scale);
            image.setChannel(x, y, 3, ((x + 10 * y) % 256) * scale);
        }
}

// Brute force: every pixel's overlap with the box centred at (x, y) with
// half-widths rx, ry (16.16), as a fraction of the box: the exact area mean.
inline double refArea(const simhost::Image& img, KxFixed fx, KxFixed fy, KxFixed frx, KxFixed fry,
                      int c) {
    const double x = fx / 65536.0, y = fy / 65536.0, rx = frx / 65536.0, ry = fry / 65536.0;
    double sum = 0.0;
    for (int32_t j = 0; j < img.height(); ++j) {
        const double oy = std::min(y + ry, j + 0.5) - std::max(y - ry, j - 0.5);
        if (oy <= 0) continue;
        for (int32_t i = 0; i < img.width(); ++i) {
            const double ox = std::min(x + rx, i + 0.5) - std::max(x - rx, i - 0.5);
            if (ox > 0) sum += ox * oy * img.channel(i, j, c);
        }
    }
    return sum / (4.0 * rx * ry);
}

// The sampling suite of a pixel type: its table and its name.
template <class P>
struct SamplingOf;
template <>
struct SamplingOf<Pixel8> {
    using Table = SamplingSuite8;
    static constexpr const char* name = KX_SAMPLING8_SUITE;
};
template <>
struct SamplingOf<Pixel16> {
    using Table = SamplingSuite16;
    static constexpr const char* name = KX_SAMPLING16_SUITE;
};
template <>
struct SamplingOf<PixelFloat> {
    using Table = SamplingSuiteFloat;
    static constexpr const char* name = KX_SAMPLINGFLOAT_SUITE;
};

} // namespace simtest
