#include "warp/PixelScale.h"

namespace vresk {

PixelScale computePixelScale(const HostInput& in) noexcept {
    // Numerators are signed, denominators unsigned; the operand order is fixed
    // because callers compare the doubles exactly.
    PixelScale scale{};
    scale.invAspect = static_cast<double>(in.pixelAspectRatio.den) /
                      static_cast<double>(in.pixelAspectRatio.num);
    scale.scaleX = (static_cast<double>(in.downsampleX.num) * scale.invAspect) /
                   static_cast<double>(in.downsampleX.den);
    scale.scaleY =
        static_cast<double>(in.downsampleY.num) / static_cast<double>(in.downsampleY.den);
    scale.invScaleX = 1.0 / scale.scaleX;
    scale.invScaleY = 1.0 / scale.scaleY;
    return scale;
}

} // namespace vresk
