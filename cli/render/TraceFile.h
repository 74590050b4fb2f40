// The file behind `render --trace`: call-log lines are written as the frames
// render, through a small buffer, and the file appears under its name only when
// the render has finished.
#pragma once

#include "common/Errors.h"
#include "imageio/AtomicFile.h"

#include <simhost/CallLog.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace vresk {

class TraceFile final : public simhost::TraceSink {
public:
    // Throws Failure when the file cannot be made.
    explicit TraceFile(const std::string& path);
    ~TraceFile() override;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    void write(std::string_view lines) override;
    // Throws Failure when a write has failed (the disk full, say).
    void check();
    // Flushes, closes and renames; throws Failure on any failure.
    void commit();

private:
    std::string path_;
    AtomicFile file_;
    std::FILE* out_ = nullptr;
    std::mutex mutex_;
    int error_ = 0;
};

} // namespace vresk
