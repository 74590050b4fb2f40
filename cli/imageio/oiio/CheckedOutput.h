// The temporary file as the writer sees it, every write checked.
#pragma once

#include <OpenImageIO/filesystem.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace vresk::oiio {

// The temporary file as the writer sees it: every write goes through our own
// descriptor and is checked. A failed write is remembered and reported once
// the writer is done, and the writer is told it succeeded: some libraries
// take their own way out of a failed write (the JPEG library's is exit()),
// and none of them has to, since nothing it writes afterwards is kept.
class CheckedOutput final : public OIIO::Filesystem::IOProxy {
public:
    explicit CheckedOutput(const std::filesystem::path& temp) : IOProxy(temp.string(), Write) {
        fd_ = ::open(temp.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) error_ = errno;
    }
    ~CheckedOutput() override { CheckedOutput::close(); }
    CheckedOutput(const CheckedOutput&) = delete;
    CheckedOutput& operator=(const CheckedOutput&) = delete;

    const char* proxytype() const override { return "vresk-checked"; }
    bool seek(int64_t offset) override {
        m_pos = offset;
        return offset >= 0;
    }
    size_t write(const void* buf, size_t size) override {
        const size_t n = pwrite(buf, size, m_pos);
        m_pos += int64_t(n);
        return n;
    }
    size_t pwrite(const void* buf, size_t size, int64_t offset) override {
        std::lock_guard lock(mutex_);
        if (error_ || fd_ < 0) return size;
        const char* p = static_cast<const char*>(buf);
        size_t left = size;
        off_t at = offset;
        while (left > 0) {
            const ssize_t n = ::pwrite(fd_, p, left, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : ENOSPC; // a write of nothing: the disk is full
                return size;
            }
            p += n;
            at += n;
            left -= size_t(n);
        }
        end_ = std::max(end_, int64_t(at));
        return size;
    }
    size_t read(void* buf, size_t size) override {
        const size_t n = pread(buf, size, m_pos);
        m_pos += int64_t(n);
        return n;
    }
    // Some writers read back what they wrote (TIFF's directories).
    size_t pread(void* buf, size_t size, int64_t offset) override {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return 0;
        for (;;) {
            const ssize_t n = ::pread(fd_, buf, size, off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? 0 : size_t(n);
        }
    }
    size_t size() const override { return size_t(end_); }
    void close() override {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0 && ::close(fd_) != 0 && !error_) error_ = errno;
        fd_ = -1;
        m_mode = Closed;
    }

    int error() const { return error_; }
    // Where the last byte written ends: what the file's size must be.
    int64_t end() const { return end_; }

private:
    std::mutex mutex_;
    int fd_ = -1;
    int error_ = 0;
    int64_t end_ = 0;
};

} // namespace vresk::oiio
