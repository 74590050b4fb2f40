// vresk validate: loads an effect module into the simulated host and exercises it
// at rising strictness; one line per check, a summary, exit 1 on any failure.
// The checks run in a child process, so that a module cannot end the run (by
// exiting, crashing or hanging) without its check failing.
#include "common/Commands.h"
#include "common/Errors.h"
#include "common/Supervise.h"
#include "common/Values.h"

#include <simhost/CommandOutput.h>
#include <validator/Validator.h>

#include <iostream>
#include <memory>
#include <stdexcept>

namespace vresk {

namespace {

// Option values as the command line fills them. Seed, threads, timeout and memory stay text until
// runValidate parses them, so an empty threads or maxMemory can mean that the option was not
// given.
struct ValidateArgs {
    std::string module;
    int strictness = 5;
    std::string seed = "1";
    bool json = false;
    std::string only;
    std::string threads;
    std::string timeout = "60";
    std::string maxMemory;
};

// Turns the parsed arguments into validator options and returns the validator's result as the exit
// code. An empty module falls back to defaultModulePath().
int runValidate(const ValidateArgs& a) {
    validator::Options o;
    o.modulePath = a.module.empty() ? defaultModulePath().string() : a.module;
    o.strictness = a.strictness;
    o.seed = parseUnsigned("--seed", a.seed);
    o.json = a.json;
    o.only = a.only;
    // 0 stands for an absent --threads; a given value is parsed with the range 1 to 1024.
    o.threads = a.threads.empty() ? 0 : static_cast<unsigned>(parseInteger("--threads", a.threads, 1, 1024));
    o.isolate = true;
    o.timeoutSeconds = parseSeconds("--timeout", a.timeout);
    if (!a.maxMemory.empty()) {
        // The limit is worked out from the thread option as well as the size, so two figures go
        // on: the bytes asked for and the process limit derived from them. Without --max-memory
        // both keep the defaults of Options.
        const MemoryLimit memory = memoryLimitFor(a.maxMemory, a.threads);
        o.memoryAskedBytes = parseByteSize("--max-memory", a.maxMemory);
        o.memoryLimitBytes = memory.process;
    }
    // Only std::invalid_argument from the validator is turned into a usage error; other exceptions
    // pass through to the caller.
    try {
        return validator::run(o, simhost::commandOutput());
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

} // namespace

CommandRun addValidateCommand(CLI::App& app) {
    // The options below bind to fields of this object and are filled when the command line is
    // parsed, after this function has returned. It is therefore shared with the returned callback,
    // which keeps it alive.
    auto args = std::make_shared<ValidateArgs>();
    CLI::App* sub =
        addModuleCommand(app, "validate", "Exercise an effect module through the host and report every fault",
                         "Validating a module runs its code, as any host does: validate only modules you would load.",
                         args->module);
    // Checked while parsing, so runValidate takes the number over without a range check of its
    // own.
    sub->add_option("--strictness", args->strictness, "1 (identity only) to 10 (threads and a long soak)")
        ->check(CLI::Range(validator::MinStrictness, validator::MaxStrictness))
        ->capture_default_str();
    sub->add_option("--seed", args->seed, "Seed of every random choice; a failure prints the one that replays it")
        ->capture_default_str();
    sub->add_flag("--json", args->json, "Print JSON lines instead of text");
    sub->add_option("--only", args->only, "Run only the checks whose name contains this text");
    sub->add_option("--threads", args->threads, "Kernel threads of the host, 1 to 1024 (default: every core)");
    sub->add_option("--timeout", args->timeout,
                    "Seconds a check may run before it fails and the module is stopped (0: no limit)")
        ->capture_default_str();
    sub->add_option("--max-memory", args->maxMemory,
                    "The most memory the module's process may fill, such as 2G, and room for vresk's own code "
                    "and threads (default: no limit)");
    return [args] { return runValidate(*args); };
}

} // namespace vresk
