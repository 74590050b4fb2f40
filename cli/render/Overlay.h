// The drag drawn onto a render, for people who would rather look than read
// coordinates: From and To as rings, the drag line, the end point as a cross
// and the outline of the region the drag acts on.
#pragma once

#include "imageio/Image.h"

#include <vector>

namespace simhost {
class Host;
struct RenderSettings;
}

namespace vresk {

// The controls in the host's terms: points in full-resolution layer pixels,
// Reach in percent, Radius in full-resolution square pixels.
struct OverlayGeometry {
    double fromX = 0, fromY = 0, toX = 0, toY = 0;
    double reach = 0, radius = 0;
};

// How the image's pixels relate to the layer: its pixel (0, 0) is layer pixel
// (originX, originY) at the downsample; aspect is pixel width over height.
struct OverlayView {
    int32_t downX = 1, downY = 1;
    double aspect = 1.0;
    int32_t originX = 0, originY = 0;
};

struct OverlayPoint {
    double x = 0, y = 0;
};

// The falloff outline's four corners in full-resolution layer pixels; empty
// when the effect has nothing to warp (Reach or Radius 0, no drag).
std::vector<OverlayPoint> falloffOutline(const OverlayGeometry& g, double aspect);

// Draws over the image, at any depth, lines a fixed number of pixels wide
// whatever the downsample.
void drawOverlay(Image& image, const OverlayGeometry& g, const OverlayView& view);

// The same for a frame the host just rendered: the controls at the settings'
// time, the image as the host's output (origin in layer pixels at the downsample).
void drawOverlay(Image& image, const simhost::Host& host, const simhost::RenderSettings& settings);

} // namespace vresk
