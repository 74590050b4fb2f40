// The failures a command reports through its exit code. A command throws them
// anywhere in its work; reportFailures (Supervise.h) prints the message and
// turns it into the code.
#pragma once

#include <stdexcept>

namespace vresk {

// A mistake in how the command was called: exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any other failure: exit code 1.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace vresk
