/*
 * Translates the user's choices into what the simulated host takes. controlTrack turns each key's
 * text into a keyframe through pointKey or sliderKey, which first check that the effect declared a
 * parameter of that kind. renderSettings and reachAround supply the settings and the output area
 * for a render.
 */
#include "common/RenderRules.h"

#include "common/Errors.h"
#include "common/HostImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace vresk {

namespace {

std::string formatValue(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

Rect grown(const Rect& r, int32_t x, int32_t y) { return {r.left - x, r.top - y, r.right + x, r.bottom + y}; }

simhost::Keyframe pointKey(const ParamRecord& def, const Control& c, const KeyedText& k, const std::string& shown,
                           int32_t originX, int32_t originY) {
    if (def.paramType != ParamTypePoint)
        throw Failure(std::string("the effect's parameter ") + c.paramName + " is not a point");
    const PointValue given = parsePoint(c.flag, k.value);
    // With the layer's first pixel at 10, a given x of 100 becomes 90. The limit below applies to
    // this shifted value.
    const double x = given.x - originX, y = given.y - originY;
    // Points travel as 16.16 fixed point, in the layer's pixels.
    if (std::fabs(x) > 32767.0 || std::fabs(y) > 32767.0)
        throw UsageError(std::string(c.flag) + " '" + shown + "': coordinates must lie within -32767 to 32767" +
                         (originX || originY ? " of the layer's first pixel" : ""));
    simhost::Keyframe key;
    key.x = x;
    key.y = y;
    return key;
}

simhost::Keyframe sliderKey(const ParamRecord& def, const Control& c, const KeyedText& k, const std::string& shown) {
    if (def.paramType != ParamTypeFixedSlider)
        throw Failure(std::string("the effect's parameter ") + c.paramName + " is not a slider");
    const double v = parseNumber(c.flag, k.value);
    // The bounds come from the effect's own declaration, in 16.16 fixed point, so 65536 there
    // means 1.0.
    const double lo = fixedToDouble(def.data.slider.validMin);
    const double hi = fixedToDouble(def.data.slider.validMax);
    if (!(v >= lo && v <= hi))
        throw UsageError(std::string(c.flag) + " '" + shown + "': out of range; " + c.paramName + " accepts " +
                         formatValue(lo) + " to " + formatValue(hi));
    simhost::Keyframe key;
    key.x = v;
    return key;
}

} // namespace

simhost::ParamTrack controlTrack(const simhost::Host& host, const Control& c, int32_t index, int32_t originX,
                                 int32_t originY) {
    // index counts parameters from 1, the definitions from 0.
    const ParamRecord& def = host.definitions().at(static_cast<size_t>(index - 1));
    std::vector<simhost::Keyframe> keys;
    for (const KeyedText& k : c.keys) {
        // The host's clock counts frames in 32 bits; beyond, two frames could meet.
        if (k.frame && *k.frame > std::numeric_limits<int32_t>::max())
            throw UsageError(std::string(c.flag) + " '" + std::to_string(*k.frame) + ":" + k.value +
                             "': frame " + std::to_string(*k.frame) + " is beyond the last frame, " +
                             std::to_string(std::numeric_limits<int32_t>::max()));
        const std::string shown = k.frame ? std::to_string(*k.frame) + ":" + k.value : k.value;
        simhost::Keyframe key = c.point ? pointKey(def, c, k, shown, originX, originY) : sliderKey(def, c, k, shown);
        // Keyframe times are in seconds: frame 12 at 24 frames a second is 0.5.
        key.time = k.frame ? static_cast<double>(*k.frame) / TimeScale : 0.0;
        keys.push_back(key);
    }
    // A lone value without a frame holds for the whole sequence. A lone value with a frame still
    // goes through keyframed.
    if (keys.size() == 1 && !c.keys.front().frame)
        return c.point ? simhost::ParamTrack::constant(keys[0].x, keys[0].y)
                       : simhost::ParamTrack::constant(keys[0].x);
    return simhost::ParamTrack::keyframed(std::move(keys));
}

simhost::RenderSettings renderSettings(const RenderChoice& choice) {
    simhost::RenderSettings s;
    s.depth = toHostDepth(choice.depth);
    s.smart = choice.smart;
    s.quality = choice.quality;
    // A downsample factor of 2 becomes the ratio 1/2.
    s.downsampleX = Ratio{1, static_cast<uint32_t>(choice.down.x)};
    s.downsampleY = Ratio{1, static_cast<uint32_t>(choice.down.y)};
    s.pixelAspect = Ratio{choice.aspect.num, choice.aspect.den};
    s.timeScale = TimeScale;
    s.timeStep = 1;
    s.totalTime = choice.totalTime;
    s.threads = choice.threads;
    s.request = choice.request;
    return s;
}

Rect reachAround(const Rect& base, const Downsample& down) {
    const int64_t w = base.right - base.left, h = base.bottom - base.top;
    // The reach is set in full-resolution pixels, so it is divided by the factor: 1024 becomes 512
    // at a downsample of 2. A base already at the side limit gets 0.
    int64_t rx = std::clamp<int64_t>((MaxImageSide - w) / 2, 0, OutputReach / down.x);
    int64_t ry = std::clamp<int64_t>((MaxImageSide - h) / 2, 0, OutputReach / down.y);
    // For a 65536 x 1 base at full resolution, rx is 0 and ry starts at 1024. 65536 * 2049 exceeds
    // 2^27, so ry is halved to 512, and 65536 * 1025 fits. The 64-bit types keep these products
    // from overflowing, and the loop ends at the latest when both reaches are 0.
    while ((w + 2 * rx) * (h + 2 * ry) > MaxImagePixels && (rx > 0 || ry > 0)) {
        rx /= 2;
        ry /= 2;
    }
    return grown(base, static_cast<int32_t>(rx), static_cast<int32_t>(ry));
}

} // namespace vresk
