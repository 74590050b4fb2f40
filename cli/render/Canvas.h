// Where a frame's layer lies in the file's pixel space, what the smart render
// asks of the effect around it, and the canvas the output is placed on.
#pragma once

#include "imageio/Image.h"
#include "render/Plan.h"

#include <kestrix/KestrixHost.h>

#include <cstdint>
#include <optional>

namespace vresk::render {

inline int64_t area(const Rect& r) { return int64_t(r.right - r.left) * int64_t(r.bottom - r.top); }

// Where a frame's layer lies and what is asked of the effect, at the downsample.
struct Geometry {
    Rect layer;                  // layer coordinates: (0, 0) is the layer's first pixel
    std::optional<Rect> request; // the smart render's request
    Bounds frame;                // the input's frame, in the file's pixel space
    std::optional<Bounds> crop;  // the output's bounds when they are fixed, file space
    int32_t originX = 0;         // the layer's first pixel in file space
    int32_t originY = 0;
    int64_t largestCanvas() const {
        if (crop) return int64_t(crop->width()) * crop->height();
        return area(request ? *request : layer);
    }
};

Geometry frameGeometry(const RenderPlan& plan, int32_t width, int32_t height, int32_t originX, int32_t originY,
                       const Bounds& frame);

} // namespace vresk::render
