// OpenEXR files read and written by OpenEXR itself, without the image module:
// a plain RGB or RGBA scanline file that goes back out as an EXR is the common
// case of a compositing pipeline, and loading OpenImageIO would cost more than
// decoding the frame. Anything else (tiles, parts, layers, other channels, a
// file OpenEXR refuses) is left to the module, which reads it as before.
#pragma once

#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"

#include <filesystem>
#include <memory>

namespace vresk {

// The reader for `path` when it is such a file and `options` say that its
// pixels go out to an EXR written here; nullptr otherwise.
std::unique_ptr<ReaderBackend> openExrDirectly(const std::filesystem::path& path, const ReadOptions& options);

// Whether `options.source` was read by openExrDirectly, so that writeExrDirectly
// keeps its header.
bool readDirectly(const WriteOptions& options);

// Writes `temp` as writeImage writes an EXR: the source's header with the
// image's windows, channels, pixel type, compression and pixel aspect. Checks
// every write and decodes the file again before it is kept.
void writeExrDirectly(const std::filesystem::path& path, const std::filesystem::path& temp, const Image& image,
                      const WriteOptions& options);

// The threads OpenEXR decodes and encodes with.
void setExrThreads(unsigned threads);

} // namespace vresk
