/*
 * Prepares a RenderContext for each render command and picks the warp pass that fits the output's
 * pixel format. The plain render takes its worlds from the host's arguments, while the smart
 * render checks them out through callbacks first; both then go through dispatchRender. The smart
 * pre-render only wraps its arguments and leaves the work to smartPreRender.
 */
#include "entry/RenderCommands.h"

#include "entry/Handlers.h"
#include "warp/PreRenderBounds.h"
#include "params/Params.h"
#include "warp/RenderPass.h"

namespace vresk {
namespace {

// The world suite is held only for the detection, outside any cache.
class WorldSuiteLease {
public:
    explicit WorldSuiteLease(const SuiteBroker* brokerIn) : broker(brokerIn) {
        code = broker->acquireSuite(KX_WORLD_SUITE, KX_WORLD_SUITE_VERSION, &table);
    }
    ~WorldSuiteLease() {
        // Released whenever a table came back, whatever the code said.
        if (table != nullptr) {
            broker->releaseSuite(KX_WORLD_SUITE, KX_WORLD_SUITE_VERSION);
        }
    }
    // A copy would release the same acquisition twice.
    WorldSuiteLease(const WorldSuiteLease&) = delete;
    WorldSuiteLease& operator=(const WorldSuiteLease&) = delete;

    // Null unless the broker both reported success and gave a table; the caller then falls back to
    // the world's flags.
    const WorldSuite* usable() const {
        return code == 0 && table != nullptr ? static_cast<const WorldSuite*>(table) : nullptr;
    }

private:
    // Borrowed: the broker must outlive the lease, whose destructor calls it.
    const SuiteBroker* broker;
    const void* table = nullptr;
    KxErr code = 0;
};

// Right and bottom are exclusive: left 10 with right 10 is empty, left 10 with right 11 is one
// column.
bool isEmpty(const Rect& r) { return r.left >= r.right || r.top >= r.bottom; }

} // namespace

// Answers from the context when the format is already there. Without an output world the answer is
// FormatUnknown, which dispatchRender turns into ErrInternal.
PixelFormat detectPixelFormat(RenderContext& ctx) {
    if (ctx.pixelFormat != FormatUnknown) {
        return ctx.pixelFormat;
    }
    if (ctx.outputWorld == nullptr) {
        return FormatUnknown;
    }
    const WorldSuiteLease lease(ctx.hostInput->suiteBroker);
    if (const WorldSuite* worlds = lease.usable()) {
        worlds->getPixelFormat(ctx.outputWorld, &ctx.pixelFormat);
    } else {
        // The flag only tells 16-bit from the rest, so this path never yields the float format.
        ctx.pixelFormat =
            (ctx.outputWorld->worldFlags & WorldFlagDeep) != 0 ? FormatArgb16 : FormatArgb8;
    }
    return ctx.pixelFormat;
}

KxErr dispatchRender(RenderContext& ctx) {
    switch (detectPixelFormat(ctx)) {
    case FormatArgbFloat:
        return renderWarpFloat(ctx);
    case FormatArgb16:
        return renderWarp16(ctx);
    case FormatArgb8:
        return renderWarp8(ctx);
    default:
        return ErrInternal;
    }
}

KxErr handleRender(HostInput* in, HostOutput* out, ParamRecord** params, World* output) {
    RenderContext ctx(in, out, params, output);
    // In the plain render the source pixels come from the layer parameter itself.
    ctx.inputWorld = &params[ParamIndexLayer]->data.layer;
    return dispatchRender(ctx);
}

// The context starts without an output world, because both worlds are known only after the
// checkouts. A failed checkout ends the command with the host's own code.
KxErr handleSmartRender(HostInput* in, HostOutput* out, ParamRecord** params,
                        SmartRenderCall* call) {
    RenderContext ctx(in, out, params, nullptr);
    World* input = nullptr;
    World* output = nullptr;
    const SmartRenderCallbacks& host = *call->callbacks;
    if (const KxErr err = host.checkoutLayerPixels(in->effectRef, CheckoutIdInput, &input)) {
        return err;
    }
    if (const KxErr err = host.checkoutOutput(in->effectRef, &output)) {
        return err;
    }
    // A checkout may succeed and still give no world; that counts as success with nothing drawn.
    if (input == nullptr || output == nullptr) {
        return 0;
    }
    ctx.inputWorld = input;
    ctx.outputWorld = output;
    ctx.smartRenderCall = call;
    // Tested before the world sizes, so an empty request is answered by the host's fill and
    // reaches neither the size check nor a render pass.
    if (isEmpty(call->request->rect)) {
        return in->utils->fillWorld(in->effectRef, nullptr, nullptr, output);
    }
    if (input->width <= 0 || input->height <= 0 || output->width <= 0 || output->height <= 0) {
        return 0;
    }
    return dispatchRender(ctx);
}

KxErr handleSmartPreRender(HostInput* in, HostOutput* out, ParamRecord** params,
                           PreRenderCall* call) {
    RenderContext ctx(in, out, params, nullptr);
    return smartPreRender(ctx, *call);
}

} // namespace vresk
