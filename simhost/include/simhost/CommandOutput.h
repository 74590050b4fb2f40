// vresk's own standard output: what a command prints for its user or for a
// program that reads it (JSON, a report, an image). In a child of runInChild()
// the real standard output is kept on a descriptor of its own and descriptor 1
// points at standard error before any module is loaded, so that nothing a module
// prints can enter it; elsewhere it is descriptor 1.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

namespace simhost {

// Buffered; every flush writes through at once. Not for several threads at a time.
std::ostream& commandOutput();

// Bytes written straight through, after what the stream holds; false when a
// write failed.
bool writeCommandOutput(const void* data, std::size_t size);

// The descriptor it writes to (-1 when the child found none open).
int commandOutputFd() noexcept;

// After the command's work: flushes it and, when a write to it failed, says so
// on standard error and gives the exit code for it (141 when its reader stopped
// reading, as a shell shows a process ended by SIGPIPE; else 1), `after` ending
// the message; otherwise gives `code`.
int finishCommandOutput(int code, std::string_view after = {});

namespace detail {
// In a child, before the work: the descriptor vresk's output now lives on.
void setCommandOutputFd(int fd) noexcept;
} // namespace detail

} // namespace simhost
