// The image library's reach into OpenImageIO, built as a module of its own
// (vresk-images.so beside the executable) and loaded on first use: OpenImageIO
// brings some 260 shared libraries, whose loading would cost every run about
// 0.15 s, renders of the test card, info and validate included.
#pragma once

#include "imageio/ImageFile.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace vresk {

// What an ImageReader does, behind the module's line.
class ReaderBackend {
public:
    virtual ~ReaderBackend() = default;
    virtual const ImageHeader& header() const = 0;
    // Premultiplied ARGB rows at the header's depth, `rowBytes` apart.
    virtual void readInto(void* first, ptrdiff_t rowBytes) = 0;
};

struct ImageCodec {
    std::unique_ptr<ReaderBackend> (*open)(const std::filesystem::path& path, const ReadOptions& options);
    // Writes `temp`, in the format `path`'s name asks for. The temporary file
    // belongs to the executable's AtomicFile, so that one list of files in
    // flight is what a signal removes.
    void (*write)(const std::filesystem::path& path, const std::filesystem::path& temp, const Image& image,
                  const WriteOptions& options);
    // The file `named` would be, in memory: for standard output.
    std::string (*encode)(const std::filesystem::path& named, const Image& image, const WriteOptions& options);
    std::string (*outputFormat)(const std::filesystem::path& path);
    void (*setThreads)(unsigned threads);
    // The image as a PNG with straight alpha: 8 bits, or as a file is written
    // (8 bits from 8-bit, 16 otherwise) when `fileDepth`. Throws on failure.
    std::string (*encodePng)(const Image& image, bool fileDepth);
};

// The codec built into vresk where OpenImageIO does not build (Windows): PNG,
// JPEG and OpenEXR through header-only libraries and zlib.
const ImageCodec* portableImageCodec();

// The module's PNG encoder behind `encodePng`.
std::string encodePngInMemory(const Image& image, bool fileDepth);

// The module's one export.
inline constexpr const char* ImageCodecEntry = "vreskImageCodec";
inline constexpr const char* ImageCodecModule = "vresk-images.so";

} // namespace vresk

extern "C" const vresk::ImageCodec* vreskImageCodec();
