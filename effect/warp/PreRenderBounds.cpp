/*
 * Works out the output rectangles of a smart render and checks out its input. The control values
 * are converted to square units, where the end point and the box around it are computed, then the
 * box is scaled back to buffer pixels. A first checkout yields the layer's available extent, which
 * both enlarges the output bounds and becomes the rectangle of the second checkout. The output is
 * written last, so a failing checkout leaves it untouched.
 */
#include "warp/PreRenderBounds.h"

#include "params/Params.h"
#include "warp/FixedPoint.h"
#include "warp/PixelScale.h"

#include <algorithm>
#include <cmath>

namespace vresk {
namespace {

bool isEmpty(const Rect& r) { return r.left >= r.right || r.top >= r.bottom; }

// Below the lower bound gives the lower bound, else above the upper the upper.
int32_t clampEdge(int32_t value, int32_t lower, int32_t upper) {
    if (value < lower) {
        return lower;
    }
    if (value > upper) {
        return upper;
    }
    return value;
}

} // namespace

KxErr smartPreRender(RenderContext& ctx, const PreRenderCall& call) {
    const HostInput& in = *ctx.hostInput;
    // A working copy: its rectangle is overwritten for both checkouts, while the host's original
    // is still needed for the final clamp.
    LayerRequest request = *call.request;

    const PixelScale scale = computePixelScale(in);
    const WarpParams params = readWarpParams(&in);
    const double reachFactor = params.reach * 0.01;
    const double radius = params.radius;

    const double fx = params.from.x * scale.invScaleX;
    const double fy = params.from.y * scale.invScaleY;
    const double tx = params.to.x * scale.invScaleX;
    const double ty = params.to.y * scale.invScaleY;
    const double dX = tx - fx;
    const double dY = ty - fy;
    // Reach scales the drag from From: with fx 100, tx 200 and a reach of 50 percent, endX is 150.
    // A negative reach puts the end point on the opposite side.
    const double endX = dX * reachFactor + fx;
    const double endY = dY * reachFactor + fy;

    // A diagonal drag reaches up to 41 % further into the corners of the box.
    const double angle = in.utils->arcTangent2(dY, dX);
    // Doubling the angle makes the sine zero for horizontal and vertical drags and ±1 at the
    // diagonals. A radius of 80 thus grows to 80 or, at 45 degrees, 112.8.
    const double s = in.utils->sine(angle * 2.0);
    const double growth = radius * (std::fabs(s) * 0.41 + 1.0);

    const double boxRight = (endX + growth) * scale.scaleX;
    const double boxLeft = (endX - growth) * scale.scaleX;
    const double boxBottom = (endY + growth) * scale.scaleY;
    const double boxTop = (endY - growth) * scale.scaleY;

    // The probe only learns how much of the layer the host can deliver.
    request.rect = Rect{0, 0, 1, 1};
    request.requestWord = 0;
    request.requestFlag = 0;
    LayerResult result{};
    const PreRenderCallbacks& host = *call.callbacks;
    if (const KxErr err = host.checkoutLayer(in.effectRef, ParamIndexLayer, CheckoutIdProbe,
                                             &request, in.currentTime, in.timeStep, in.timeScale,
                                             &result)) {
        return err;
    }

    // Copied now because the second checkout reuses the same result record.
    const Rect available = result.maxResultRect;
    Rect grown{std::min(available.left, truncToInt32(boxLeft)),
               std::min(available.top, truncToInt32(boxTop)),
               std::max(available.right, truncToInt32(boxRight)),
               std::max(available.bottom, truncToInt32(boxBottom))};
    // With no layer pixels there is nothing to move, so the box around the end point is dropped as
    // well.
    if (isEmpty(available)) {
        grown = Rect{0, 0, 0, 0};
        request.rect = Rect{0, 0, 0, 0};
    } else {
        request.rect = available; // the whole layer, not the grown box
    }

    if (const KxErr err = host.checkoutLayer(in.effectRef, ParamIndexLayer, CheckoutIdInput,
                                             &request, in.currentTime, in.timeStep, in.timeScale,
                                             &result)) {
        return err;
    }

    PreRenderOutput& out = *call.output;
    out.maxResultRect = grown;
    out.resultRect = grown;
    const Rect& asked = call.request->rect;
    if (isEmpty(asked)) {
        out.resultRect = asked;
    } else {
        // Both edges are clamped to the same range, so a result wholly outside the request
        // collapses instead of inverting: 10 to 50 against 100 to 200 gives 100 to 100, which is
        // empty.
        out.resultRect.left = clampEdge(out.resultRect.left, asked.left, asked.right);
        out.resultRect.right = clampEdge(out.resultRect.right, asked.left, asked.right);
        out.resultRect.top = clampEdge(out.resultRect.top, asked.top, asked.bottom);
        out.resultRect.bottom = clampEdge(out.resultRect.bottom, asked.top, asked.bottom);
    }
    return 0;
}

} // namespace vresk
