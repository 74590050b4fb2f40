// The module validator: loads an effect module into the simulated host and
// exercises it at rising strictness, checking every command's result and what the
// effect left held against the host's contract.
//
// Levels add work: 1 identity and definitions; 3 renders of every depth, quality,
// path and scale on awkward worlds; 5 random and extreme parameter values; 7 every
// examined host call refused in turn and suites handed over wrongly; 9 frames on
// many threads compared with a serial run; 10 a long seeded soak.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace validator {

inline constexpr int MinStrictness = 1;
inline constexpr int MaxStrictness = 10;

struct Options {
    std::string modulePath;
    int strictness = 5;      // MinStrictness..MaxStrictness
    uint64_t seed = 1;       // every random choice follows from it
    bool json = false;       // JSON lines instead of text
    std::string only;        // run only the checks whose name contains this text
    unsigned threads = 0;    // the host's kernel threads; 0: every core
    // Commands of the soak; 0: as the strictness asks.
    uint32_t soakCommands = 0;
    // run() only: the checks run in a child process, so that a module that exits,
    // crashes or hangs fails the check it was in (where the platform has child
    // processes; not on Windows).
    bool isolate = false;
    // Seconds a check may take in a child before it is stopped; 0: no limit.
    double timeoutSeconds = 60.0;
    // With isolate: the most the child may fill (0: no limit), and the part of
    // it the user named (--max-memory), for the message when it is reached.
    uint64_t memoryLimitBytes = 0;
    uint64_t memoryAskedBytes = 0;
};

struct CheckResult {
    int level = 0;
    std::string name;
    bool passed = false;
    std::string detail;      // the first problem found, or what was covered
    uint32_t problems = 0;   // how many cases failed
    uint64_t commands = 0;   // commands sent by this check
};

struct Summary {
    std::vector<CheckResult> checks;
    uint32_t failed = 0;
    uint32_t skipped = 0;    // checks not run because the module did not load
    uint64_t commands = 0;
    uint64_t parameterSets = 0;
    double seconds = 0.0;
    bool ok() const noexcept { return failed == 0 && skipped == 0; }
    // The result of the check named exactly `name`, or null.
    const CheckResult* find(const std::string& name) const noexcept;
};

// Runs the checks the options select, printing one line per check as it ends and
// a summary. Throws std::invalid_argument for options out of range and for a
// --only that matches no check (the message lists the checks).
Summary validate(const Options& options, std::ostream& out);

// validate(), as an exit code: 0 when every check passed, 1 otherwise.
int run(const Options& options, std::ostream& out);

} // namespace validator
