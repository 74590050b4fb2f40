#include "identity/Registration.h"

#include "identity/Identity.h"

// Registers once; the host's code comes back unchanged. The two trailing
// arguments are the host's and are not read.
extern "C" KX_MODULE_EXPORT KxErr PluginDataEntryFunction2(void* hostPtr, RegisterEffectFn registerEffect,
                                                           int32_t, int32_t) {
    using namespace vresk::identity;
    return registerEffect(hostPtr, displayName, matchName, category, entryName, int32_t(kind), versionA,
                          versionB, registerFlags, supportUrl);
}
