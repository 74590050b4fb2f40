// The failures a command reports through its exit code. A command throws them
// anywhere in its work; reportFailures (Supervise.h) is the one place that
// prints the message and turns it into the code, and anything else a command
// lets out is a failure (1) there too.
#pragma once

#include <stdexcept>
#include <string>

namespace vresk {

class CommandError : public std::runtime_error {
public:
    CommandError(int exitCode, const std::string& what) : std::runtime_error(what), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

// A mistake in how the command was called: exit code 2.
class UsageError : public CommandError {
public:
    explicit UsageError(const std::string& what) : CommandError(2, what) {}
};

// Any other failure: exit code 1.
class Failure : public CommandError {
public:
    explicit Failure(const std::string& what) : CommandError(1, what) {}
};

} // namespace vresk
