// Before a smart render: which input the effect needs (the whole layer) and how
// far its output can reach (the layer grown by a box around the end point).
#pragma once

#include "host/RenderContext.h"
#include "kestrix/KestrixHost.h"

namespace vresk {

// The checkout ids: a throw-away probe, and the one the smart render takes.
inline constexpr int32_t CheckoutIdProbe = 9999;
inline constexpr int32_t CheckoutIdInput = 0;

// Reads only ctx.hostInput. Returns 0, or the code of the failing checkout
// (then the output is not written).
KxErr smartPreRender(RenderContext& ctx, const PreRenderCall& call);

} // namespace vresk
