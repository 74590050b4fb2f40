// One fuzz input, as a short run of commands sent to an effect module through the
// simulated host: the commands, world sizes, origins, extents, downsample and
// aspect factors, times, parameter values (any 32-bit values) and the host faults
// are all read from the input's bytes. Shared by the libFuzzer target and by the
// test that replays the committed inputs in every build.
#pragma once

#include "simhost/Host.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace fuzzdriver {

// The module's host, set up once: loading, global setup and parameter setup.
std::unique_ptr<simhost::Host> openHost(const std::string& modulePath);

// Sends the commands `data` describes. Returns an empty text when every command
// returned a code the contract allows, left nothing held, kept inside its worlds
// and wrote finite float pixels; otherwise what went wrong first. `trace`, when
// given, receives the settings of each render as it starts, for finding a
// failure's cause.
std::string runInput(simhost::Host& host, const uint8_t* data, std::size_t size,
                     std::FILE* trace = nullptr);

} // namespace fuzzdriver
