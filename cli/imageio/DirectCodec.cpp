/*
 * Holds what the format codecs share: error messages, checked writes and reads, a thread helper
 * and an opacity test. Failures travel in different ways: writeAt returns an errno value for the
 * caller to pass to notWritten, checkSizeOnDisk throws notWhole itself, and readWholeFile returns
 * no bytes.
 */
#include "imageio/DirectCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace vresk {

ImageError notWritten(const std::filesystem::path& path, int error) {
    return ImageError(filePrefix(path) + "cannot be written: " + std::strerror(error));
}

ImageError notWhole(const std::filesystem::path& path, const std::string& why) {
    return ImageError(filePrefix(path) + "cannot be written: the file written is not whole (" + why + ")");
}

int writeAt(int fd, const void* bytes, size_t size, uint64_t offset) {
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped. The
        // offset is passed each time, and the descriptor's own position is neither used nor moved.
        const ssize_t n = ::pwrite(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        p += n;
        offset += uint64_t(n);
        size -= size_t(n);
    }
    return 0;
}

void checkSizeOnDisk(const std::filesystem::path& path, const std::filesystem::path& temp, uint64_t bytes) {
    struct stat st {};
    if (::stat(temp.c_str(), &st) != 0) throw notWhole(path, std::strerror(errno));
    if (uint64_t(st.st_size) != bytes)
        throw notWhole(path, std::to_string(st.st_size) + " bytes on the disk of " + std::to_string(bytes) + " written");
    if (st.st_size == 0) throw notWhole(path, "it is empty");
}

FileBytes readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure, so this one test covers that and an empty file; callers cannot
    // tell the two apart.
    if (size <= 0) return {};
    FileBytes bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return {};
    return bytes;
}

// `part` must not throw: on a pool thread that would end the program, and on this one it would
// leave threads unjoined, which does the same.
void onThreads(uint32_t parts, const std::function<void(uint32_t)>& part) {
    std::vector<std::thread> pool;
    uint32_t started = 1;
    try {
        for (; started < parts; ++started) pool.emplace_back(part, started);
    } catch (const std::system_error&) {
        // `started` is the first index without a thread. With four parts and the second thread
        // refused it is 2, so this thread runs 2 and 3 here, then 0.
        for (uint32_t i = started; i < parts; ++i) part(i);
    }
    part(0);
    for (auto& t : pool) t.join();
}

bool opaqueInFile(const Image& image) {
    return image.visit([&](const auto* pixels) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(pixels)>>;
        using T = typename PixelTraits<P>::Channel;
        // Halves just below 1 lie 1/2048 apart, so 1 - 1/4096 is the midpoint from which values
        // round to 1.
        const T full = std::is_floating_point_v<T> ? T(1.0f - 1.0f / 4096.0f) : T(PixelTraits<P>::maxValue);
        const size_t count = size_t(image.width()) * size_t(image.height());
        // In runs without a branch per pixel, so that the compiler may vectorise.
        constexpr size_t Step = 4096;
        for (size_t start = 0; start < count; start += Step) {
            bool here = true;
            for (size_t i = start, end = std::min(count, start + Step); i < end; ++i) here &= pixels[i].alpha >= full;
            if (!here) return false;
        }
        return true;
    });
}

// The same sentence as planChannels gives, so a change of wording belongs in both.
std::string madeTransparent(const std::filesystem::path& path) {
    return filePrefix(path) +
           "the render made parts of the picture transparent, which the input was not: written with an alpha channel";
}

} // namespace vresk
