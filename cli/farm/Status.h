// What the files and the scheduler say about a job, and status's report of it.
#pragma once

#include "farm/Farm.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vresk::farm {

// What the files and the scheduler say about each chunk of a job.
struct ChunkState {
    std::string state; // done, pending, running, failed, unknown
    int64_t frames = 0;
    std::vector<int64_t> missing;
    std::string node;   // of the last attempt
    std::string start;  // of the last attempt
    std::optional<int64_t> elapsed; // seconds: so far, or until its log was last written
    std::string reason; // why it waits
};

struct JobState {
    std::vector<ChunkState> chunks;
    int64_t present = 0;
    int64_t missing = 0;
    std::map<std::string, int64_t> chunksBy; // state -> chunks
    std::optional<double> eta;                // seconds
    bool complete() const { return missing == 0; }
};

// The scheduler first, then each chunk's frames and log.
JobState inspect(const JobRecord& record, Engine& engine);
// The job's line and a line a chunk (only the first with `summaryOnly`);
// 0 when every frame is there, 1 otherwise.
int printStatus(const JobRecord& record, const JobState& state, bool summaryOnly = false);

} // namespace vresk::farm
