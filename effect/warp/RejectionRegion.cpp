#include "warp/RejectionRegion.h"

#include "warp/FixedPoint.h"

#include <cmath>

namespace vresk {
namespace {

// Beyond these the region is not worked out. Inside them every value the kernel
// forms for a pixel near the falloff is below 2^56, where the kernel's rounding
// is a few units in 2^-50 of it: the margins below exceed that by many orders.
constexpr double MaxExtent = 1e15;   // square units: end point, radius, length
constexpr double MinScale = 1.0 / (1 << 24);
constexpr double MaxScale = double(1 << 24);
constexpr double RelativeMargin = 1e-5;
constexpr double UnitMargin = 2.0;   // square units
constexpr double PixelMargin = 2.0;  // buffer pixels

bool bounded(double v, double limit) noexcept { return std::isfinite(v) && std::fabs(v) <= limit; }

// The pixels [lo, hi] (layer buffer pixels) that can lie over the square-unit
// interval [uLo, uHi] on an axis whose pixels are invScale square units wide.
void pixelSpan(double uLo, double uHi, double invScale, int32_t origin, int32_t& first, uint32_t& width) noexcept {
    const double lo = std::fmax(std::floor(uLo / invScale) - PixelMargin, -2147483648.0);
    const double hi = std::fmin(std::ceil(uHi / invScale) + PixelMargin, 2147483647.0);
    if (!(lo <= hi)) {
        // Wholly beyond the int32 range on one side: no layer position lies there.
        const int32_t edge = lo > 0.0 ? INT32_MAX : INT32_MIN;
        first = wrapSub(edge, origin);
        width = 0;
        return;
    }
    const auto l = static_cast<int32_t>(lo);
    const auto h = static_cast<int32_t>(hi);
    first = wrapSub(l, origin);
    width = static_cast<uint32_t>(static_cast<int64_t>(h) - static_cast<int64_t>(l));
}

} // namespace

void setRejectionRegion(WarpContext& ctx) noexcept {
    acceptEverything(ctx);
    // A pixel has a weight only where |across| * invRadius < 1 and along lies
    // below 1 / invRadius ahead or 1 / invBackLength behind; a negative factor
    // would make a side unbounded.
    if (!(ctx.invRadius > 0.0) || !(ctx.invBackLength > 0.0) || !std::isfinite(ctx.invRadius) ||
        !std::isfinite(ctx.invBackLength)) {
        return;
    }
    const double side = 1.0 / ctx.invRadius;
    const double ahead = side;
    const double behind = 1.0 / ctx.invBackLength;
    if (!bounded(side, MaxExtent) || !bounded(behind, MaxExtent) || !bounded(ctx.endX, MaxExtent) ||
        !bounded(ctx.endY, MaxExtent)) {
        return;
    }
    // The direction is nearly a unit vector; if not, across and along are not
    // distances and the rectangle below would not hold them.
    const double norm = ctx.dirX * ctx.dirX + ctx.dirY * ctx.dirY;
    if (!(std::fabs(norm - 1.0) < 1e-9)) {
        return;
    }
    if (!(ctx.invScaleX >= MinScale && ctx.invScaleX <= MaxScale && ctx.invScaleY >= MinScale &&
          ctx.invScaleY <= MaxScale)) {
        return;
    }

    // The rectangle E + along * dir + across * (dirY, -dirX), along in
    // (-behind, ahead), across in (-side, side), boxed per axis and widened.
    const double middle = (ahead - behind) * 0.5;
    const double halfLength = (ahead + behind) * 0.5;
    const double halfX = halfLength * std::fabs(ctx.dirX) + side * std::fabs(ctx.dirY);
    const double halfY = halfLength * std::fabs(ctx.dirY) + side * std::fabs(ctx.dirX);
    const double margin =
        RelativeMargin * (std::fabs(ctx.endX) + std::fabs(ctx.endY) + ahead + behind + side) + UnitMargin;
    const double centreX = ctx.endX + middle * ctx.dirX;
    const double centreY = ctx.endY + middle * ctx.dirY;

    int32_t rejectX = 0;
    int32_t rejectY = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    pixelSpan(centreX - halfX - margin, centreX + halfX + margin, ctx.invScaleX, ctx.outOriginX, rejectX, width);
    pixelSpan(centreY - halfY - margin, centreY + halfY + margin, ctx.invScaleY, ctx.outOriginY, rejectY, height);
    ctx.rejectX = rejectX;
    ctx.rejectY = rejectY;
    ctx.rejectWidth = width;
    ctx.rejectHeight = height;
}

} // namespace vresk
