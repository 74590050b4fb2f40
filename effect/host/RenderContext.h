// What one render-type command works with, built on its handler's stack.
#pragma once

#include "host/SuiteCache.h"
#include "kestrix/KestrixHost.h"

namespace vresk {

struct RenderContext {
    // Raises ErrInternal when the HostInput has no suite broker; nothing has
    // been acquired then. Teardown (the destructor) releases the cached suites.
    RenderContext(HostInput* in, HostOutput* out, ParamRecord** paramArray, World* output);

    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;

    HostInput* hostInput;
    HostOutput* hostOutput; // never written by the render path
    ParamRecord** params;   // values are read through the checkouts instead
    World* outputWorld;
    World* inputWorld;
    SmartRenderCall* smartRenderCall; // present only in a smart render
    SuiteCache suites;
    PixelFormat pixelFormat; // FormatUnknown until detected
    bool highQuality;
};

} // namespace vresk
