/*
 * Appends lines to a temporary file under a mutex and keeps the first error instead of throwing
 * from write(), so check() or commit() reports it later.
 */
#include "render/TraceFile.h"
#include "common/Errors.h"

#include "common/Values.h"
#include "imageio/ImageFile.h"

#include <cerrno>
#include <cstring>

namespace vresk {

TraceFile::TraceFile(const std::string& path) : path_(path), file_(path) {
    out_ = std::fopen(file_.tempPath().string().c_str(), "wb");
    if (!out_) throw Failure(filePrefix(path_) + "cannot be written: " + std::strerror(errno));
}

TraceFile::~TraceFile() {
    if (out_) std::fclose(out_);
}

void TraceFile::write(std::string_view lines) {
    std::lock_guard lock(mutex_);
    if (error_ || !out_) return;
    // EIO fills in when errno is zero, because a zero error_ means no failure.
    if (std::fwrite(lines.data(), 1, lines.size(), out_) != lines.size()) error_ = errno ? errno : EIO;
}

void TraceFile::check() {
    std::lock_guard lock(mutex_);
    if (error_) throw Failure(filePrefix(path_) + "cannot be written: " + std::strerror(error_));
}

void TraceFile::commit() {
    {
        std::lock_guard lock(mutex_);
        if (!error_ && std::fflush(out_) != 0) error_ = errno;
        if (std::fclose(out_) != 0 && !error_) error_ = errno;
        out_ = nullptr;
    }
    // Outside the block because check() locks the same non-recursive mutex; its throw stops a
    // failed file from being committed.
    check();
    file_.commit();
}

} // namespace vresk
