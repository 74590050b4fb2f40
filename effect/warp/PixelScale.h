// Factors between layer buffer pixels (current downsample, host pixel aspect)
// and the full-resolution square units the geometry is worked out in.
#pragma once

#include "kestrix/KestrixHost.h"

namespace vresk {

struct PixelScale {
    double invAspect; // aspect denominator / numerator
    double invScaleX; // buffer pixels to square units
    double invScaleY;
    double scaleX;    // square units to buffer pixels
    double scaleY;
};

// Pure: validates nothing, relies on non-zero factors from the host.
PixelScale computePixelScale(const HostInput& in) noexcept;

} // namespace vresk
