#pragma once

#include "kestrix/KestrixHost.h"

// The identity export the host calls directly, before any command.
extern "C" KX_MODULE_EXPORT KxErr PluginDataEntryFunction2(void* hostPtr, RegisterEffectFn registerEffect,
                                                           int32_t hostApiMajor, int32_t hostApiMinor);
