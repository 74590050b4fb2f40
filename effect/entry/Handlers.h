// The command handlers that MainEntry dispatches to. Each returns the command's
// result; failures that cannot be returned where they happen are raised as a
// KxErr (see Errors.h) and mapped by MainEntry.
#pragma once

#include "kestrix/KestrixHost.h"

namespace vresk {

// Identity
KxErr writeAboutText(const HostInput* in, HostOutput* out);
KxErr globalSetup(HostOutput* out);

// Parameters
KxErr setupParams(HostInput* in, HostOutput* out, ParamRecord** params);

// Rendering
KxErr handleRender(HostInput* in, HostOutput* out, ParamRecord** params, World* output);
KxErr handleSmartPreRender(HostInput* in, HostOutput* out, ParamRecord** params,
                           PreRenderCall* call);
KxErr handleSmartRender(HostInput* in, HostOutput* out, ParamRecord** params,
                        SmartRenderCall* call);

} // namespace vresk
