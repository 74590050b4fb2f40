// The two pixel-producing commands and the choice of render pass by pixel format.
#pragma once

#include "host/RenderContext.h"
#include "kestrix/KestrixHost.h"

namespace vresk {

// The output world's format, asked of the host's world suite at most once per
// context; a refused world suite falls back to the world's 16-bit flag.
PixelFormat detectPixelFormat(RenderContext& ctx);

// Runs the render pass of the output's depth; ErrInternal (returned, not
// raised) when the format is none of the three.
KxErr dispatchRender(RenderContext& ctx);

} // namespace vresk
