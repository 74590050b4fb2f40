// Command dispatch and failure mapping behind MainEntry. The handler table is a
// parameter so that tests can drive the mapping with handlers that throw; the
// export always passes effectHandlers.
#pragma once

#include "entry/Handlers.h"

#include "kestrix/KestrixHost.h"

namespace vresk {

struct HandlerTable {
    KxErr (*about)(const HostInput*, HostOutput*);
    KxErr (*globalSetup)(HostOutput*);
    KxErr (*paramsSetup)(HostInput*, HostOutput*, ParamRecord**);
    KxErr (*render)(HostInput*, HostOutput*, ParamRecord**, World*);
    KxErr (*smartPreRender)(HostInput*, HostOutput*, ParamRecord**, PreRenderCall*);
    KxErr (*smartRender)(HostInput*, HostOutput*, ParamRecord**, SmartRenderCall*);
};

inline constexpr HandlerTable effectHandlers{&writeAboutText,       &globalSetup,
                                             &setupParams,          &handleRender,
                                             &handleSmartPreRender, &handleSmartRender};

// Runs the handler of `command` (0 for a command the effect ignores, which reads
// no argument) and turns every exception into the result. Never throws.
KxErr dispatchCommand(const HandlerTable& handlers, int32_t command, HostInput* input, HostOutput* output,
                      ParamRecord** params, World* outputWorld, void* extra) noexcept;

} // namespace vresk

extern "C" KX_MODULE_EXPORT KxErr MainEntry(int32_t command, HostInput* input, HostOutput* output,
                                            ParamRecord** params, World* outputWorld, void* extra);
