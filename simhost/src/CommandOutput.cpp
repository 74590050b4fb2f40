// vresk's standard output through a descriptor chosen at run time (see
// CommandOutput.h), with every write checked and its first error kept.
#include "simhost/CommandOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <streambuf>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace simhost {

namespace {

// Looked up each time bytes are sent, not when they are buffered, so text still waiting when the
// descriptor changes goes to the new one.
int outputFd = 1;

// Loops over short writes; false (errno set) on the first failure.
bool writeAll(int fd, const char* p, std::size_t left) {
    while (left > 0) {
#if defined(_WIN32)
        // _write() takes an unsigned count but returns an int, so a block is capped at 1 GiB to
        // keep the result positive; the loop sends the rest.
        const int n = ::_write(fd, p, unsigned(left > (1u << 30) ? (1u << 30) : left));
#else
        const ssize_t n = ::write(fd, p, left);
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for send() to keep.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

class FdBuffer : public std::streambuf {
public:
    FdBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
    int error() const { return error_; }

    bool put(const char* p, std::size_t n) {
        // What was buffered earlier must go out first, or this block would overtake it.
        if (!drain()) return false;
        return send(p, n);
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        // Called with eof this is only a flush, and not_eof() turns it into a value that means
        // success. Otherwise the drain has just made room for c.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // A block of 16384 bytes or more skips the buffer: 20000 bytes go out directly, 100 are
        // copied. A failure reports 0 even if part was written.
        if (n >= std::streamsize(sizeof buffer_)) return put(s, std::size_t(n)) ? n : 0;
        return std::streambuf::xsputn(s, n);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const std::size_t n = std::size_t(pptr() - pbase());
        // Reset before sending, so bytes that fail to go out are dropped, not tried again.
        setp(buffer_, buffer_ + sizeof buffer_);
        return send(buffer_, n);
    }
    // After a failed write nothing more is sent: the reader is gone, or the
    // output is broken, and the first error is the one to report.
    bool send(const char* p, std::size_t n) {
        if (error_) return false;
        if (n == 0) return true;
        if (outputFd < 0) {
            error_ = EBADF;
            return false;
        }
        if (writeAll(outputFd, p, n)) return true;
        error_ = errno ? errno : EIO;
        return false;
    }

    char buffer_[1 << 14];
    int error_ = 0;
};

struct Output {
    // Declared before the stream, which takes its address. Nothing drains it on destruction, so
    // text must be flushed before exit.
    FdBuffer buffer;
    std::ostream stream{&buffer};
};

Output& output() {
    static Output out;
    return out;
}

} // namespace

std::ostream& commandOutput() { return output().stream; }

bool writeCommandOutput(const void* data, std::size_t size) {
    Output& o = output();
    if (!o.buffer.put(static_cast<const char*>(data), size)) {
        // put() goes around the stream, so its state is set by hand to make later << calls fail
        // too.
        o.stream.setstate(std::ios::badbit);
        return false;
    }
    return true;
}

int commandOutputFd() noexcept { return outputFd; }

int finishCommandOutput(int code, std::string_view after) {
    Output& o = output();
    o.stream.flush();
    const int e = o.buffer.error();
    if (e == 0) return code;
    std::string tail = after.empty() ? std::string() : "; " + std::string(after);
#if !defined(_WIN32)
    struct stat st {};
    // ECONNRESET counts as a departed reader only on a pipe or socket; elsewhere it is reported as
    // an ordinary write error with exit code 1.
    const bool pipe = outputFd >= 0 && ::fstat(outputFd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    if (e == EPIPE || (pipe && e == ECONNRESET)) {
        std::fprintf(stderr, "vresk: standard output was closed before all was written (its reader stopped reading)%s\n",
                     tail.c_str());
        return 128 + 13;
    }
#endif
    std::fprintf(stderr, "vresk: standard output could not be written: %s%s\n", std::strerror(e), tail.c_str());
    return 1;
}

namespace detail {
void setCommandOutputFd(int fd) noexcept { outputFd = fd; }
} // namespace detail

} // namespace simhost
