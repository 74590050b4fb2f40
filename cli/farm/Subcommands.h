// The subcommands of vresk farm and what they share: the options as parsed,
// and the words and paths every one of them prints.
#pragma once

#include "farm/Farm.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vresk::farm {

struct FarmArgs {
    std::vector<std::string> render; // after "--"
    std::string engine = "slurm";
    std::string chunk;
    std::string partition;
    std::string farmDir = "vresk-farm";
    std::string name = "vresk";
    std::string job;
    std::string retries;
    std::string throttle;
    std::vector<std::string> drop; // resubmit: sbatch options of the job left out, by full name
    std::optional<size_t> chunkIndex; // cancel --chunk
    bool dryRun = false;
    bool wait = false;
    bool skipExisting = false;
    bool json = false;
    bool summary = false;
    // What submit or resubmit did not take itself: the scheduler's own options.
    std::vector<std::string> schedulerOptions;
};

// "3 frames", "1 chunk".
std::string counted(int64_t n, const char* word);
std::filesystem::path absolutePath(const std::filesystem::path& p);
// "20261224-063500" for folder names, or ISO 8601 for records.
std::string utcNow(bool forName);

int runSubmit(const FarmArgs& a);
int runStatus(const FarmArgs& a);
int runResubmit(const FarmArgs& a);
int runCancel(const FarmArgs& a);
int runList(const FarmArgs& a);

} // namespace vresk::farm
