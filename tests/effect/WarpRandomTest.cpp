// Random parameter sets and pixels against a plain re-statement of the warp
// formulas: the kernels must hand the host exactly these positions and boxes.
#include "WarpFixture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>

namespace vresk::test {
namespace {

struct Expected {
    KxFixed x;
    KxFixed y;
    KxFixed xRadius;
    KxFixed yRadius;
    KxFixed area;
};

int32_t toInt32(double v) {
    // Clamping before the cast keeps the conversion defined: 2147483648.0 becomes 2147483647.
    return static_cast<int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

// Keeps the low 32 bits, so 2147483648 becomes -2147483648, as two's complement subtraction would
// give.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

double smooth(double t) { return t <= 0 ? 0 : t >= 1 ? 1 : (3.0 - 2.0 * t) * (t * t); }

// The whole chain for one pixel, from host factors and parameter values.
// Returns nothing when the render has nothing to warp, a zero-size box with
// x = y = 0 when the pixel is not sampled.
std::optional<std::optional<Expected>> reference(const WarpSetting& s, int32_t x, int32_t y,
                                                 bool highQuality) {
    // Scales are buffer pixels per square unit: pixel aspect 2/1 at downsample 1/2 gives 0.5 * 1 /
    // 2 = 0.25 in x. Keep the order of operations, since results are compared exactly and a
    // rounding difference could change the last fixed-point unit.
    const double invAspect = double(s.pixelAspect.den) / double(s.pixelAspect.num);
    const double scaleX = (double(s.downsampleX.num) * invAspect) / double(s.downsampleX.den);
    const double scaleY = double(s.downsampleY.num) / double(s.downsampleY.den);
    const double invScaleX = 1.0 / scaleX;
    const double invScaleY = 1.0 / scaleY;

    const double reachFactor = s.reach * 0.01;
    if (reachFactor == 0 || s.radius == 0) {
        return std::nullopt;
    }
    const double fx = s.from.x * invScaleX, fy = s.from.y * invScaleY;
    const double tx = s.to.x * invScaleX, ty = s.to.y * invScaleY;
    const double shiftX = (fx - tx) * reachFactor, shiftY = (fy - ty) * reachFactor;
    // With reach 50, From 100 and To 200 the shift is -50 and the end point 150: the drag stops
    // halfway.
    const double endX = fx - shiftX, endY = fy - shiftY;
    const double length = std::sqrt(shiftY * shiftY + shiftX * shiftX);
    if (length < 0.001) {
        return std::nullopt;
    }
    const double dirX = -shiftX / length, dirY = -shiftY / length;
    const double invRadius = 1.0 / s.radius, invBack = 1.0 / (length + s.radius);
    // The weight is the product of a sideways and a lengthwise falloff. Ahead of the end point the
    // lengthwise one runs out after the radius, behind it after length plus radius. If either
    // factor is used up, the weight is exactly 0.
    const auto weight = [&](double across, double along) {
        const double a = 1.0 - smooth(std::fabs(across * invRadius));
        const double b = 1.0 - smooth(along >= 0 ? along * invRadius : -along * invBack);
        return a <= 0 || b <= 0 ? 0.0 : b * a;
    };

    const int32_t outX = s.smartRender ? s.outOriginX : 0;
    const int32_t outY = s.smartRender ? s.outOriginY : 0;
    // Widening to 64 bits first keeps the negation and the multiplication from overflowing; wrap()
    // reduces the result later.
    const int64_t offX = s.smartRender ? -int64_t(s.inOriginX) * 65536 : 0;
    const int64_t offY = s.smartRender ? -int64_t(s.inOriginY) * 65536 : 0;
    const double px = double(x + outX), py = double(y + outY);
    const double dx = px * invScaleX - endX, dy = py * invScaleY - endY;
    const double across = dirY * dx - dirX * dy, along = dirX * dx + dirY * dy;
    const double w0 = weight(across, along);
    if (w0 == 0) {
        // The outer optional holds a value and the inner one is empty, which separates an
        // unsampled pixel from a setting with nothing to warp.
        return std::optional<Expected>{};
    }
    Expected e{};
    // Scaling by -65536 and subtracting adds the position to the offset: for px 150, weight 1 and
    // shift -50 it is 0 - (-6553600). The sign matters at the extremes, where toInt32 saturates
    // before the subtraction wraps.
    e.x = wrap(offX - toInt32((w0 * (scaleX * shiftX) + px) * -65536.0));
    e.y = wrap(offY - toInt32((w0 * (scaleY * shiftY) + py) * -65536.0));
    e.xRadius = 0x8000;
    e.yRadius = 0x8000;
    e.area = 0x10000;
    const double w1 = weight(across + dirY, along + dirX);
    const double w2 = weight(across - dirX, along + dirY);
    // If both neighbours have weight 0, the half-pixel box stays, however large this pixel's own
    // shift is.
    if (highQuality && (w1 > 0 || w2 > 0)) {
        // The radius follows the larger change in displacement towards either neighbour, converted
        // to buffer pixels. A weight falling from 0.5 to 0.46253125 under a shift of 50 gives
        // about 1.87.
        const double rx = std::max(std::fabs(shiftX * w1 - shiftX * w0),
                                   std::fabs(shiftX * w2 - shiftX * w0)) * scaleX;
        const double ry = std::max(std::fabs(shiftY * w1 - shiftY * w0),
                                   std::fabs(shiftY * w2 - shiftY * w0)) * scaleY;
        // The cap comes before the half pixel is added, so a radius reaches at most 64.5 pixels,
        // 0x408000.
        e.xRadius = toInt32(std::min(rx, 64.0) * 65536.0 + 32768.0);
        e.yRadius = toInt32(std::min(ry, 64.0) * 65536.0 + 32768.0);
        e.area = int32_t(((int64_t(e.xRadius) * e.yRadius) >> 16) * 4);
    }
    return std::optional<Expected>{e};
}

TEST(WarpRandom, KernelsMatchThePlainFormulas) {
    // The fixed seed repeats the same run with a given standard library; how the distribution maps
    // the raw numbers may differ between libraries.
    std::mt19937_64 rng(20240611);
    const auto pick = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    // Values are drawn as raw 16.16 numbers, so 65536000 means 1000 and the radius limit
    // 0x0FA00000 means 4000.
    const auto fixed = [](int64_t raw) { return double(raw) * (1.0 / 65536.0); };
    const Ratio downsamples[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 8}, {2, 3}};
    const Ratio aspects[] = {{1, 1}, {10, 11}, {2, 1}, {4, 3}, {6, 5}, {40, 33}};

    int sampled = 0;
    int boxed = 0;
    for (int set = 0; set < 250; ++set) {
        WarpSetting s;
        s.downsampleX = downsamples[pick(0, 5)];
        s.downsampleY = downsamples[pick(0, 5)];
        s.pixelAspect = aspects[pick(0, 5)];
        s.reach = fixed(pick(-65536000, 65536000));
        s.radius = fixed(pick(0, 0x0FA00000));
        // Ten of the 250 sets redraw the radius between 0 and 16.
        if (set % 25 == 0) {
            s.radius = fixed(pick(0, 0x100000)); // small radii make steep stretches
        }
        s.from = {fixed(pick(-65536000, 65536000)), fixed(pick(-65536000, 65536000))};
        s.to = {fixed(pick(-65536000, 65536000)), fixed(pick(-65536000, 65536000))};
        s.smartRender = pick(0, 1) == 1;
        s.outOriginX = int32_t(pick(-5000, 5000));
        s.outOriginY = int32_t(pick(-5000, 5000));
        s.inOriginX = int32_t(pick(-5000, 5000));
        s.inOriginY = int32_t(pick(-5000, 5000));
        SCOPED_TRACE(testing::Message() << "set " << set << " reach " << s.reach << " radius "
                                        << s.radius);

        WarpFixture f(s);
        // Whether there is anything to warp does not depend on the pixel, so (0, 0) serves for the
        // whole set.
        const auto none = reference(s, 0, 0, false);
        ASSERT_EQ(f.warps, none.has_value());
        if (!f.warps) {
            continue;
        }
        // Pixels around the end point, in output-world coordinates, out to a
        // little beyond the falloff's reach on the longer side.
        const double reachBuf = (s.radius + 2.0) * std::max(f.ctx.scaleX, f.ctx.scaleY) +
                                std::max(std::fabs(f.ctx.shiftBufX), std::fabs(f.ctx.shiftBufY));
        // The end point is in square units; scaling gives buffer pixels, and removing the origin
        // gives the coordinates the kernels expect.
        const double centreX = f.ctx.endX * f.ctx.scaleX - f.ctx.outOriginX;
        const double centreY = f.ctx.endY * f.ctx.scaleY - f.ctx.outOriginY;
        const int64_t span = std::max<int64_t>(2, std::llround(std::min(reachBuf, 20000.0)));
        for (int i = 0; i < 20; ++i) {
            // Dividing the offset by 1, 2 and 3 in turn gathers more pixels near the end point,
            // where weights are high.
            const int32_t x = int32_t(std::llround(centreX) + pick(-span, span) / (i % 3 + 1));
            const int32_t y = int32_t(std::llround(centreY) + pick(-span, span) / (i % 3 + 1));
            for (const bool hq : {false, true}) {
                SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y << " hq " << hq);
                // The outer optional can be dereferenced because the check for this setting has
                // passed; the inner one may still be empty.
                const std::optional<Expected> e = *reference(s, x, y, hq);
                const std::vector<SampleCall> calls = f.sampleAllDepths(hq, x, y);
                ASSERT_EQ(calls.size(), e ? 1u : 0u);
                if (!e) {
                    continue;
                }
                EXPECT_EQ(calls[0].x, e->x);
                EXPECT_EQ(calls[0].y, e->y);
                EXPECT_EQ(calls[0].block.xRadius, e->xRadius);
                EXPECT_EQ(calls[0].block.yRadius, e->yRadius);
                EXPECT_EQ(calls[0].block.area, e->area);
                // Counting only in the quality pass counts each sampled pixel once.
                sampled += hq ? 1 : 0;
                boxed += (hq && (e->xRadius > 0x8000 || e->yRadius > 0x8000)) ? 1 : 0;
            }
        }
    }
    // The comparison means something only if many pixels fell inside the drag.
    EXPECT_GT(sampled, 1000);
    // Makes sure that boxes larger than the default half pixel were compared often enough, too.
    EXPECT_GT(boxed, 500);
}

} // namespace
} // namespace vresk::test
