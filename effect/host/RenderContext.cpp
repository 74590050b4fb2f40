/*
 * Binds one command's arguments together; input layer, smart-render call and pixel format start
 * unset, to be filled in once they are known.
 */
#include "host/RenderContext.h"

namespace vresk {

RenderContext::RenderContext(HostInput* in, HostOutput* out, ParamRecord** paramArray,
                             World* output)
    : hostInput(in),
      hostOutput(out),
      params(paramArray),
      outputWorld(output),
      inputWorld(nullptr),
      smartRenderCall(nullptr),
      suites(in->suiteBroker),
      pixelFormat(FormatUnknown),
      highQuality(in->quality == 1) {}

} // namespace vresk
