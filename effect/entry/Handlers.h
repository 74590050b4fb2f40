// The command handlers that MainEntry dispatches to. Each returns the command's
// result; failures that cannot be returned where they happen are raised as a
// KxErr (see host/Errors.h) and mapped by MainEntry.
#pragma once

#include "identity/IdentityHandlers.h"
#include "kestrix/KestrixHost.h"
#include "params/Params.h"

namespace vresk {

// Rendering
KxErr handleRender(HostInput* in, HostOutput* out, ParamRecord** params, World* output);
KxErr handleSmartPreRender(HostInput* in, HostOutput* out, ParamRecord** params,
                           PreRenderCall* call);
KxErr handleSmartRender(HostInput* in, HostOutput* out, ParamRecord** params,
                        SmartRenderCall* call);

} // namespace vresk
