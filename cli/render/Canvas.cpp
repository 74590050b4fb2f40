#include "render/Canvas.h"

#include "common/HostImage.h"

#include <algorithm>

namespace vresk::render {

namespace {

Rect grown(const Rect& r, int32_t x, int32_t y) { return {r.left - x, r.top - y, r.right + x, r.bottom + y}; }

// The reach around `base`, less where the output would exceed the image limits:
// a 65536 x 1 input still renders, with less room around it.
Rect reachAround(const Rect& base, const Downsample& down) {
    const int64_t w = base.right - base.left, h = base.bottom - base.top;
    int64_t rx = std::clamp<int64_t>((MaxImageSide - w) / 2, 0, OutputReach / down.x);
    int64_t ry = std::clamp<int64_t>((MaxImageSide - h) / 2, 0, OutputReach / down.y);
    while ((w + 2 * rx) * (h + 2 * ry) > MaxImagePixels && (rx > 0 || ry > 0)) {
        rx /= 2;
        ry /= 2;
    }
    return grown(base, static_cast<int32_t>(rx), static_cast<int32_t>(ry));
}

} // namespace

Geometry frameGeometry(const RenderPlan& plan, int32_t width, int32_t height, int32_t originX, int32_t originY,
                       const Bounds& frame) {
    const Downsample& d = plan.down;
    Geometry g;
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
