// Files read and written by their format's own library, without the image
// module: a plain file that goes back out in its own format is the common
// case of a compositing pipeline, and loading OpenImageIO would cost more than
// decoding the frame. Each codec takes only the files whose every property it
// keeps (ExrFile.cpp, PngFile.cpp, TiffFile.cpp say which); anything else is left to the
// module, which reads it as before. ImageFile.cpp walks the build's codecs.
#pragma once

#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vresk {

struct DirectCodec {
    const char* format; // the module's name of the format ("openexr", "png", "tiff")
    // Output names the format is written under, lower case (".exr"); the
    // rest null.
    std::array<const char*, 2> extensions;
    // The reader for `path`, a regular file read for a file of this format and
    // with no part or layer asked, when it is one this codec keeps whole;
    // nullptr otherwise. Its header's info.direct is what `write` keeps.
    std::unique_ptr<ReaderBackend> (*open)(const std::filesystem::path& path, const ReadOptions& options);
    // Writes `temp` as writeImage writes the format, from a source this codec
    // read: what it kept of the source, the image's windows and the pixel
    // aspect. Checks every write and reads the file again before it is kept.
    // Returns what the file could not keep, one sentence each, for the caller
    // to pass on once the file is there.
    std::vector<std::string> (*write)(const std::filesystem::path& path, const std::filesystem::path& temp,
                                      const Image& image, const WriteOptions& options);
    // The threads it may decode and encode with: the render's share, never
    // more than one a core.
    void (*setThreads)(unsigned threads);
};

// What a codec keeps of a file it read, for the file it writes.
struct DirectSource {
    explicit DirectSource(const DirectCodec& by) : codec(&by) {}
    virtual ~DirectSource() = default;
    DirectSource(const DirectSource&) = default;
    DirectSource& operator=(const DirectSource&) = default;
    const DirectCodec* codec;
};

// The codecs of this build, in the order they are asked.
std::span<const DirectCodec* const> directCodecs();

extern const DirectCodec exrFileCodec;
extern const DirectCodec pngFileCodec;
extern const DirectCodec tiffFileCodec;

// What the codecs share about the files they write.

// The message of a file whose write failed.
ImageError notWritten(const std::filesystem::path& path, int error);
// The message of a written file that does not read back as written.
ImageError notWhole(const std::filesystem::path& path, const std::string& why);
// `bytes` at `offset` of `fd`, every write checked: 0, or the error (ENOSPC
// for a write of nothing: the disk is full).
int writeAt(int fd, const void* bytes, size_t size, uint64_t offset);
// Throws notWhole unless `temp` holds `bytes` bytes on the disk, and some.
void checkSizeOnDisk(const std::filesystem::path& path, const std::filesystem::path& temp, uint64_t bytes);
// A file's bytes, not zeroed before they are read in.
using FileBytes = std::vector<unsigned char, UninitialisedAllocator<unsigned char>>;
// The whole file, or nothing where it cannot be read.
FileBytes readWholeFile(const std::filesystem::path& path);

// Runs part(i) for each i below `parts`, on as many threads, this one
// included; a system that refuses threads leaves the rest to this one.
void onThreads(uint32_t parts, const std::function<void(uint32_t)>& part);

// Whether every pixel is opaque as a file stores it: float alpha that a
// half or a 16-bit value rounds to 1 counts (interpolation weights may miss
// 1 in their last bits).
bool opaqueInFile(const Image& image);
// The warning of an opaque input written with the alpha the render made.
std::string madeTransparent(const std::filesystem::path& path);

} // namespace vresk
