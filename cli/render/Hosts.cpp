/*
 * Opens one simhost host per worker, resolves the keyed controls to parameter indices once, and
 * sets the control tracks again only when a slot's layer origin changes.
 */
#include "render/Hosts.h"

#include "common/Errors.h"
#include "common/RenderRules.h"

#include <algorithm>

namespace vresk::render {

Hosts::Hosts(const RenderPlan& plan, const ImageHeader& first) : plan_(plan) {
    // An uneven split rounds down: 16 threads over 5 workers give 3 each.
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
            // Keeps indices_ parallel to plan.controls; place() skips the same controls, so this 0
            // is not used.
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
        const Control& c = plan_.controls[i];
        if (c.keys.empty()) continue;
        hosts_[slot]->setParam(indices_[i], controlTrack(*hosts_[slot], c, indices_[i], originX, originY));
    }
    // Recorded last: if controlTrack or setParam throws, the old origin stays and a repeated call
    // sets the keyed controls again.
    placedAt_[slot] = origin;
}

} // namespace vresk::render
