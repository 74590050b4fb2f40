#include "render/Hosts.h"

#include "common/Errors.h"
#include "common/HostImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace vresk::render {

namespace {

double fixedToDouble(KxFixed v) { return static_cast<double>(v) / 65536.0; }

std::string formatValue(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Builds the host's track for a control, checking values against what the
// effect declared at parameter setup.
simhost::ParamTrack makeTrack(const simhost::Host& host, const Control& c, int32_t index) {
    const ParamRecord& def = host.definitions().at(static_cast<size_t>(index - 1));
    std::vector<simhost::Keyframe> keys;
    for (const KeyedText& k : c.keys) {
        // The host's clock counts frames in 32 bits; beyond, two frames could meet.
        if (k.frame && *k.frame > std::numeric_limits<int32_t>::max())
            throw UsageError(std::string(c.flag) + " '" + std::to_string(*k.frame) + ":" + k.value +
                             "': frame " + std::to_string(*k.frame) + " is beyond the last frame, " +
                             std::to_string(std::numeric_limits<int32_t>::max()));
        simhost::Keyframe key;
        key.time = k.frame ? static_cast<double>(*k.frame) / TimeScale : 0.0;
        const std::string shown = k.frame ? std::to_string(*k.frame) + ":" + k.value : k.value;
        if (c.point) {
            if (def.paramType != ParamTypePoint)
                throw Failure(std::string("the effect's parameter ") + c.paramName + " is not a point");
            const PointValue p = parsePoint(c.flag, k.value);
            // Points travel as 16.16 fixed point.
            if (std::fabs(p.x) > 32767.0 || std::fabs(p.y) > 32767.0)
                throw UsageError(std::string(c.flag) + " '" + shown +
                                 "': coordinates must lie within -32767 to 32767");
            key.x = p.x;
            key.y = p.y;
        } else {
            if (def.paramType != ParamTypeFixedSlider)
                throw Failure(std::string("the effect's parameter ") + c.paramName + " is not a slider");
            const double v = parseNumber(c.flag, k.value);
            const double lo = fixedToDouble(def.data.slider.validMin);
            const double hi = fixedToDouble(def.data.slider.validMax);
            if (!(v >= lo && v <= hi))
                throw UsageError(std::string(c.flag) + " '" + shown + "': out of range; " + c.paramName +
                                 " accepts " + formatValue(lo) + " to " + formatValue(hi));
            key.x = v;
        }
        keys.push_back(key);
    }
    if (keys.size() == 1 && !c.keys.front().frame)
        return c.point ? simhost::ParamTrack::constant(keys[0].x, keys[0].y)
                       : simhost::ParamTrack::constant(keys[0].x);
    return simhost::ParamTrack::keyframed(std::move(keys));
}

} // namespace

Hosts::Hosts(const RenderPlan& plan, const ImageHeader& first) : plan_(plan) {
    const unsigned threadsPerHost = std::max(1u, plan.threads / static_cast<unsigned>(plan.workers));
    for (size_t i = 0; i < plan.workers; ++i) {
        simhost::HostOptions options;
        options.threads = threadsPerHost;
        try {
            hosts_.push_back(simhost::Host::open(plan.modulePath, options));
        } catch (const std::exception& e) {
            throw Failure(std::string("cannot load the effect module: ") + e.what());
        }
    }
    for (const Control& c : plan.controls) {
        if (c.keys.empty()) {
            indices_.push_back(0);
            continue;
        }
        const int32_t index = hosts_.front()->paramIndex(c.paramName);
        if (index < 1) throw Failure(std::string("the effect defines no parameter named ") + c.paramName);
        indices_.push_back(index);
    }
    // Values are checked here, before any frame is rendered.
    placedAt_.assign(hosts_.size(), {});
    for (size_t slot = 0; slot < hosts_.size(); ++slot) place(slot, first.originX, first.originY);
}

void Hosts::place(size_t slot, int32_t originX, int32_t originY) {
    const std::pair<int32_t, int32_t> origin{originX, originY};
    if (placedAt_[slot] == origin) return;
    for (size_t i = 0; i < plan_.controls.size(); ++i) {
        Control c = plan_.controls[i];
        if (c.keys.empty()) continue;
        if (c.point)
            for (KeyedText& k : c.keys) {
                const PointValue p = parsePoint(c.flag, k.value);
                std::ostringstream shifted;
                shifted.precision(17);
                shifted << (p.x - originX) << "," << (p.y - originY);
                k.value = shifted.str();
            }
        hosts_[slot]->setParam(indices_[i], makeTrack(*hosts_[slot], c, indices_[i]));
    }
    placedAt_[slot] = origin;
}

} // namespace vresk::render
