// Runs a command's work where the module it loads cannot lie about how it ended.
#pragma once

#include "common/Errors.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vresk {

// Runs `work` and turns what it throws into the command's message and exit code
// (UsageError: 2, anything else: 1; running out of memory says so).
int reportFailures(const std::function<int()>& work);

// What a supervised render says while it runs (simhost::childNote lines).
namespace note {
std::string loading();
std::string loaded();
std::string frameStarts(long long frame);   // the module renders it
std::string frameRendered(long long frame); // the module is done with it; its file is being written
std::string frameDone(long long frame);     // its file is complete
// Sends "alive" at most once a second: the work is moving, however slowly.
void progressing();
} // namespace note

// --max-memory: what the user asked for, and what the process that loads the
// module may fill (that and room for vresk itself); 0, 0 without one.
struct MemoryLimit {
    uint64_t asked = 0;
    uint64_t process = 0;
};

// The limit for --max-memory MAX with --threads THREADS (empty: not given).
// A value that does not parse gives none: the work refuses it in its own words.
MemoryLimit memoryLimitFor(const std::string& maxMemory, const std::string& threads);

struct SupervisedRender {
    double timeoutSeconds = 0; // without a note while the module works; 0: no limit
    // What the render writes, to remove what its unfinished frames left when it
    // is ended from outside.
    std::string output; // a pattern with a frame field, or one name
    std::string trace;
    MemoryLimit memory;
};

// Runs `work`, which loads a module, in a child process (in this one on
// Windows); when the child ends other than by returning, or says nothing for
// `timeoutSeconds`, says so: exit code 1, or 130/143 when interrupted. The
// child holds to `memory`.
int runSupervised(const std::function<int()>& work, double timeoutSeconds, const std::string& doing,
                  const MemoryLimit& memory = {});

// Runs a render in a child process (in this one on Windows) and, when the child
// ends other than by returning, says how and in which frame: exit code 1, or
// 130/143 when interrupted.
int runSupervisedRender(const std::function<int()>& work, const SupervisedRender& how);

} // namespace vresk
