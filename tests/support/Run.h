// Running programs from tests, the built vresk above all: arguments as they
// are (no shell between), the folder it runs in, its environment, what it
// reads on standard input, and what it leaves: exit status, output, peak memory.
// POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vresk::testing {

struct Outcome {
    int code = -1;          // exit status; 128 + the signal when killed; -1 when it could not start
    bool signalled = false; // ended by a signal
    std::string out;        // standard output (with standard error too, when merged)
    std::string err;
    long peakKilobytes = 0; // the largest resident size of the run (or a child it waited for)
};

struct RunOptions {
    std::filesystem::path folder; // where it runs; empty: where the test runs
    // Over the test's own environment: a value sets the variable, none removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> input; // fed to standard input through a pipe; none: /dev/null
    bool mergeOutput = false;         // standard error into `out`, as 2>&1 does

    static RunOptions in(std::filesystem::path where) {
        RunOptions o;
        o.folder = std::move(where);
        return o;
    }
    static RunOptions feeding(std::string bytes) {
        RunOptions o;
        o.input = std::move(bytes);
        return o;
    }
};

// The vresk the tests were built with.
const std::string& vreskPath();
// {vreskPath(), args...}
std::vector<std::string> vreskCommand(std::vector<std::string> args);

// A running program; argv[0] is found on PATH unless it names a path. Its
// output goes to files outside any test's folder, so that a folder holds only
// what the program wrote there.
class Process {
public:
    explicit Process(std::vector<std::string> argv, RunOptions options = {});
    ~Process(); // a run nobody waited for (a failed assertion) is killed
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; } // -1 when it could not start
    // Whether it has ended within `limit` (then wait() returns at once).
    bool endsWithin(std::chrono::milliseconds limit) const;
    // Waits for the end and collects what it left; once.
    Outcome wait();

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    std::filesystem::path out_, err_;
    std::thread feeder_; // writes RunOptions::input
};

Outcome run(std::vector<std::string> argv, RunOptions options = {});
Outcome vresk(std::vector<std::string> args, RunOptions options = {});

} // namespace vresk::testing
