// The host's shared state: the module, the parameter definitions and values, and
// the worker pool. Read by every command; changed only between commands.
#pragma once

#include "State.h"
#include "WorkerPool.h"

namespace simhost {

struct Host::Impl {
    Impl(Module m, HostOptions o) : module(std::move(m)), options(o), pool(o.threads) {}
    Module module;
    HostOptions options;
    detail::WorkerPool pool;
    detail::AreaTableBuffers areaTableBuffers;
    GlobalSetupInfo info;
    int32_t paramCount = 0;
    std::vector<ParamRecord> definitions; // parameter 1 first
    std::vector<ParamTrack> tracks;       // alongside definitions
};

} // namespace simhost
