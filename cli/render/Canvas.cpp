/*
 * Converts a frame's full-size position and extent into downsampled rectangles, then picks the
 * effect's request and the output's fixed bounds by canvas mode.
 */
#include "render/Canvas.h"

#include "common/HostImage.h"
#include "common/RenderRules.h"

#include <algorithm>

namespace vresk::render {

Geometry frameGeometry(const RenderPlan& plan, int32_t width, int32_t height, int32_t originX, int32_t originY,
                       const Bounds& frame) {
    const Downsample& d = plan.down;
    Geometry g;
    // Far edges round up and near edges down, so a partly covered pixel is kept: a width of 101 at
    // a downsample of 2 gives 51.
    g.layer = {0, 0, ceilDiv(width, d.x), ceilDiv(height, d.y)};
    g.originX = floorDiv(originX, d.x);
    g.originY = floorDiv(originY, d.y);
    g.frame = {floorDiv(frame.left, d.x), floorDiv(frame.top, d.y), ceilDiv(frame.right, d.x), ceilDiv(frame.bottom, d.y)};
    const Rect frameInLayer{g.frame.left - g.originX, g.frame.top - g.originY, g.frame.right - g.originX,
                            g.frame.bottom - g.originY};
    switch (plan.canvas) {
    case Canvas::Input:
        if (plan.smart) g.request = frameInLayer;
        g.crop = g.frame;
        break;
    // With `crop` left unset, the output takes the bounds of what the host returns.
    case Canvas::Extended: // the drag carries only the layer's pixels
        if (plan.smart) g.request = reachAround(g.layer, d);
        break;
    case Canvas::Layer:
        if (plan.smart) g.request = reachAround(g.layer, d);
        g.crop = Bounds{g.originX, g.originY, g.originX + g.layer.right, g.originY + g.layer.bottom};
        break;
    }
    return g;
}

} // namespace vresk::render
