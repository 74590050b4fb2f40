// Submitting a job: the record made, the render checked, the job folder written.
#pragma once

#include "farm/Subcommands.h"

#include <cstdint>
#include <string>

namespace vresk::farm {

// Writes the job folder, checks the render, records and submits the job; with
// --dry-run checks and prints the script and the command instead.
int submitJob(JobRecord record, Engine& engine, const FarmArgs& a);

// --chunk's value, or `fallback` when it was not given.
int64_t chunkSize(const std::string& text, int64_t fallback);

} // namespace vresk::farm
