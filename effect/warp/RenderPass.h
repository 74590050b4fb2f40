// The body of every render: clear the output, copy the input into it, and let
// the host run the chosen kernel over the output unless there is nothing to warp.
#pragma once

#include "host/RenderContext.h"
#include "kestrix/KestrixHost.h"

namespace vresk {

// One per depth. Returns a host code; raises ErrInternal when a suite is refused.
KxErr renderWarp8(RenderContext& ctx);
KxErr renderWarp16(RenderContext& ctx);
KxErr renderWarpFloat(RenderContext& ctx);

} // namespace vresk
