// PNG files read by libspng and written here, without the image module: an
// 8- or 16-bit RGB or RGBA PNG that goes back out as a PNG needs none of
// OpenImageIO, whose loading costs more than a small frame's whole render.
// The file's other chunks (text, colour space, ICC profile, time) go out as
// they came in. Anything else (palettes, grey, transparency chunks, Exif,
// interlacing, an offset, a damaged file) is left to the module.
#pragma once

#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"

#include <filesystem>
#include <memory>

namespace vresk {

// The reader for `path` when it is such a file and `options` say that its
// pixels go out to a PNG written here; nullptr otherwise.
std::unique_ptr<ReaderBackend> openPngDirectly(const std::filesystem::path& path, const ReadOptions& options);

// Whether `options.source` was read by openPngDirectly.
bool readPngDirectly(const WriteOptions& options);

// Writes `temp` as writeImage writes a PNG (straight alpha, the "up" filter,
// zlib level 1; compressed in parallel), with the source's chunks, the
// image's origin and the pixel aspect. Checks every write and decodes the
// file again before it is kept.
void writePngDirectly(const std::filesystem::path& path, const std::filesystem::path& temp, const Image& image,
                      const WriteOptions& options);

// The threads PNG files are compressed with.
void setPngThreads(unsigned threads);

} // namespace vresk
