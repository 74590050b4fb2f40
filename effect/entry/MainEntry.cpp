/*
 * Routes each host command to its entry in a handler table and turns whatever a handler throws
 * into a result code. MainEntry, the exported C function, adds nothing but the choice of
 * effectHandlers, so the mapping can be exercised with another table.
 */
#include "entry/Dispatch.h"

#include <new>

namespace vresk {

KxErr dispatchCommand(const HandlerTable& handlers, int32_t command, HostInput* input, HostOutput* output,
                      ParamRecord** params, World* outputWorld, void* extra) noexcept {
    // The only place that catches: exceptions never cross into the host.
    try {
        switch (command) {
        case CmdAbout:
            handlers.about(input, output);
            return 0;
        case CmdGlobalSetup:
            handlers.globalSetup(output);
            return 0;
        case CmdParamsSetup:
            return handlers.paramsSetup(input, output, params);
        case CmdRender:
            return handlers.render(input, output, params, outputWorld);
        case CmdSmartPreRender:
            // `extra` is untyped, and the command alone decides what it points to; it is cast only
            // in the two smart cases.
            return handlers.smartPreRender(input, output, params, static_cast<PreRenderCall*>(extra));
        case CmdSmartRender:
            return handlers.smartRender(input, output, params, static_cast<SmartRenderCall*>(extra));
        default:
            // An unknown command answers success without touching its arguments.
            return 0;
        }
    } catch (const std::bad_alloc&) {
        // Caught ahead of the catch-all so that running out of memory keeps its own code instead
        // of becoming ErrInternal.
        return ErrOutOfMemory;
    } catch (KxErr code) {
        // A raised code is a failure: a stray 0 must not read as success.
        return code != 0 ? code : KxErr{ErrInternal};
    } catch (...) {
        return ErrInternal;
    }
}

} // namespace vresk

extern "C" KX_MODULE_EXPORT KxErr MainEntry(int32_t command, HostInput* input, HostOutput* output,
                                            ParamRecord** params, World* outputWorld, void* extra) {
    return vresk::dispatchCommand(vresk::effectHandlers, command, input, output, params, outputWorld, extra);
}
