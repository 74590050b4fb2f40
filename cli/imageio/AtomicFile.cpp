#include "imageio/AtomicFile.h"

#include "imageio/ImageFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace vresk {

namespace {

int currentProcessId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Creates `path` only if it does not exist yet; errno on failure.
bool createExclusive(const std::filesystem::path& path) {
#if defined(_WIN32)
    int fd = _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, 0666);
    if (fd < 0) return false;
    _close(fd);
#else
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
#endif
    return true;
}

} // namespace

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
    static std::atomic<unsigned> counter{0};
    if (target_.filename().empty())
        throw ImageError(filePrefix(target_) + "is not a file name");
    std::error_code ec;
    if (std::filesystem::is_directory(target_, ec))
        throw ImageError(filePrefix(target_) + "is a folder");
    const auto folder = target_.parent_path();
    const auto stamp = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = "." + target_.filename().string() + "." +
                                 std::to_string(currentProcessId()) + "-" +
                                 std::to_string(counter++) + "-" +
                                 std::to_string(stamp % 1000000u) + ".tmp";
        std::filesystem::path candidate = folder.empty() ? std::filesystem::path(name) : folder / name;
        if (createExclusive(candidate)) {
            temp_ = std::move(candidate);
            return;
        }
        if (errno != EEXIST)
            throw ImageError(filePrefix(target_) + "cannot be written: " + std::strerror(errno));
    }
    throw ImageError(filePrefix(target_) + "cannot be written: no free temporary name");
}

AtomicFile::~AtomicFile() {
    if (!committed_ && !temp_.empty()) {
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
}

void AtomicFile::commit() {
    std::error_code ec;
    std::filesystem::rename(temp_, target_, ec);
    if (ec) throw ImageError(filePrefix(target_) + "cannot be written: " + ec.message());
    committed_ = true;
}

} // namespace vresk
