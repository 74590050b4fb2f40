// The hosts of a render: one per frame in flight, each with the module loaded
// and every control set as the user gave it.
#pragma once

#include "imageio/ImageFile.h"
#include "render/Plan.h"

#include <simhost/Host.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vresk::render {

// One host per frame in flight, sharing the cores, each with every control set.
class Hosts {
public:
    // Throws Failure when the module cannot be loaded or lacks a control.
    Hosts(const RenderPlan& plan, const ImageHeader& first);

    simhost::Host& at(size_t slot) { return *hosts_[slot]; }

    // Points are given in the file's pixel space; the layer starts at the image's
    // origin, which may change from frame to frame of a sequence.
    void place(size_t slot, int32_t originX, int32_t originY);

private:
    const RenderPlan& plan_;
    std::vector<std::unique_ptr<simhost::Host>> hosts_;
    std::vector<int32_t> indices_;
    std::vector<std::optional<std::pair<int32_t, int32_t>>> placedAt_;
};

} // namespace vresk::render
