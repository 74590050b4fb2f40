// The layer checkouts of the smart render path: the pre-render asks for a part of
// the layer, the render takes its pixels and the output world.
#include "Callback.h"
#include "RowBands.h"
#include "Traps.h"

#include <algorithm>
#include <cstring>

namespace simhost::detail {

namespace {

// In the layer's own pixels, from (0, 0), whatever its origin; without a layer the rectangle is
// empty.
Rect layerBounds(const Command::State& s) noexcept {
    const Image* layer = s.command->layer.get();
    return layer ? Rect{0, 0, layer->width(), layer->height()} : Rect{0, 0, 0, 0};
}

Rect intersect(const Rect& a, const Rect& b) noexcept {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    // Rectangles that lie apart or only touch give one empty form, all zeros, instead of a
    // negative size. A request from 90 to 120 on a layer 100 wide gives 90 to 100.
    if (r.left >= r.right || r.top >= r.bottom) return Rect{0, 0, 0, 0};
    return r;
}

// The returned function reads *world when it is called, not now, so it shows what the work stored
// there.
auto worldArg(World** world) {
    return [world](Trace& t, KxErr) noexcept {
        if (t.on()) t.arg("world", world ? static_cast<const World*>(*world) : nullptr);
    };
}

constexpr CallRule CheckoutLayerRule{"checkoutLayer", Op::CheckoutLayer, ErrHostBadArgument, CmdSmartPreRender,
                                     "a smart pre-render"};

// Copies no pixels: it answers with the part of the request that lies on the layer and records the
// checkout, from which checkoutLayerPixels later takes the rectangle.
KxErr checkoutLayer(KxEffectRef ref, int32_t index, int32_t checkoutId, const LayerRequest* request,
                    int32_t currentTime, int32_t timeStep, uint32_t timeScale, LayerResult* result) {
    auto args = [&](Trace& t) noexcept {
        t.arg("index", index).arg("checkoutId", checkoutId);
        if (request)
            t.arg("rect", &request->rect).arg("requestWord", request->requestWord).arg("requestFlag", request->requestFlag);
        t.arg("time", currentTime).arg("timeStep", timeStep).arg("timeScale", timeScale);
    };
    auto work = [&](Command::State& s, Trace&) -> KxErr {
        if (!request || !result || index != 0 || timeScale == 0) {
            s.violation(!request || !result ? "checkoutLayer: null request or result"
                        : index != 0       ? "checkoutLayer: index " + std::to_string(index) +
                                              " is not a layer parameter"
                                           : "checkoutLayer: time scale 0");
            return ErrHostBadArgument;
        }
        const Rect bounds = layerBounds(s);
        LayerResult r{};
        r.resultRect = intersect(request->rect, bounds);
        r.maxResultRect = bounds;
        *result = r;
        // Holds copies of the request and the result, so the caller's structures need not outlive
        // the call.
        LayerCheckout c{checkoutId, index, *request, r, currentTime, timeStep, timeScale};
        std::lock_guard lock(s.mutex);
        // A repeated id replaces its entry here, while checkoutOrder keeps both calls: ids 1, 2, 1
        // leave two entries here and add three there.
        s.command->layerCheckouts[checkoutId] = c;
        s.command->checkoutOrder.push_back(c);
        return 0;
    };
    auto rects = [&](Trace& t, KxErr code) noexcept {
        if (t.on() && code == 0) t.arg("resultRect", &result->resultRect).arg("maxResultRect", &result->maxResultRect);
    };
    return serve(CheckoutLayerRule, stateOf(ref), args, work, rects);
}

// The part of the layer a checkout delivers, placed where it lies, copied on the
// command's worker threads.
std::unique_ptr<Image> layerPart(Command::State& s, const Image* layer, const Rect& r) {
    const int32_t w = std::max(0, r.right - r.left), h = std::max(0, r.bottom - r.top);
    const Depth d = layer ? layer->depth() : s.settings.depth;
    // Starts out zeroed, so without a layer the part stays all zeros. The origin is the
    // rectangle's corner, which places the part in layer coordinates.
    auto part = std::make_unique<Image>(w, h, d, r.left, r.top, s.settings.rowPadding);
    const std::size_t bytes = std::size_t(w) * pixelSize(d);
    // Each row writes only its own bytes, so bands can run at the same time. r has to lie inside
    // the layer, as intersect makes it.
    auto rows = [&](int64_t first, int64_t end) noexcept {
        for (int64_t y = first; y < end; ++y)
            std::memcpy(part->rowData(int32_t(y)),
                        static_cast<const unsigned char*>(layer->rowData(r.top + int32_t(y))) +
                            std::size_t(r.left) * pixelSize(d),
                        bytes);
    };
    if (layer) forRowBands(s, h, int64_t(bytes), rows);
    return part;
}

constexpr CallRule CheckoutLayerPixelsRule{"checkoutLayerPixels", Op::CheckoutLayerPixels, ErrHostBadArgument,
                                           CmdSmartRender, "a smart render"};

KxErr checkoutLayerPixels(KxEffectRef ref, int32_t checkoutId, World** pixels) {
    auto work = [&](Command::State& s, Trace&) -> KxErr {
        if (!pixels) {
            s.violation("checkoutLayerPixels: null world address");
            return ErrHostBadArgument;
        }
        // Held until the return, so that two calls with one id cannot both build the part.
        std::lock_guard lock(s.mutex);
        auto it = s.command->layerCheckouts.find(checkoutId);
        // An unknown id gives an error code only, with no violation, and *pixels is left as it
        // was.
        if (it == s.command->layerCheckouts.end()) return ErrHostNotCheckedOut;
        // This fault setting yields success with a null world, so the caller has to test the
        // pointer as well as the code.
        if (s.command->faults.nullLayerPixels) {
            *pixels = nullptr;
            return 0;
        }
        const Rect r = it->second.result.resultRect;
        const Image* layer = s.command->layer.get();
        // The origin has to be zero too: a part would report (0, 0) for this rectangle, while the
        // layer's own World reports the layer's origin.
        if (layer && r.left == 0 && r.top == 0 && r.right == layer->width() && r.bottom == layer->height() &&
            layer->originX() == 0 && layer->originY() == 0) {
            // The whole layer: its own pixels, as a host hands over a layer it
            // already holds, with no copy and no memory of its own.
            *pixels = const_cast<World*>(layer->world());
            return 0;
        }
        // Built on the first call for an id and kept in the state, so later calls get the same
        // World without another copy.
        std::unique_ptr<Image>& world = s.layerPixels[checkoutId];
        if (!world) world = layerPart(s, layer, r);
        *pixels = world->world();
        return 0;
    };
    return serve(CheckoutLayerPixelsRule, stateOf(ref), [&](Trace& t) noexcept { t.arg("checkoutId", checkoutId); },
                 work, worldArg(pixels));
}

constexpr CallRule CheckoutOutputRule{"checkoutOutput", Op::CheckoutOutput, ErrHostBadArgument, CmdSmartRender,
                                      "a smart render"};

KxErr checkoutOutput(KxEffectRef ref, World** output) {
    auto work = [&](Command::State& s, Trace&) -> KxErr {
        if (!output) {
            s.violation("checkoutOutput: null world address");
            return ErrHostBadArgument;
        }
        // Either way the code is 0; a missing output is told only by the null pointer.
        const bool none = s.command->faults.nullOutputWorld || !s.command->outputImage;
        *output = none ? nullptr : s.command->outputImage->world();
        return 0;
    };
    return serve(CheckoutOutputRule, stateOf(ref), NoArgs{}, work, worldArg(output));
}

PreRenderCallbacks makePreRenderCallbacks() {
    PreRenderCallbacks p{};
    p.checkoutLayer = &checkoutLayer;
    const auto t = traps<TrapPreRenderCallbacks, 2, 3>();
    std::copy(t.begin(), t.end(), p.reserved);
    return p;
}

const PreRenderCallbacks ThePreRenderCallbacks = makePreRenderCallbacks();
// Filled by position: the trap sits between the two functions, so the order has to follow the
// struct's members.
const SmartRenderCallbacks TheSmartRenderCallbacks = {
    &checkoutLayerPixels, traps<TrapSmartRenderCallbacks, 2, 1>()[0], &checkoutOutput};

} // namespace

const PreRenderCallbacks& preRenderCallbacks() noexcept { return ThePreRenderCallbacks; }
const SmartRenderCallbacks& smartRenderCallbacks() noexcept { return TheSmartRenderCallbacks; }

} // namespace simhost::detail
