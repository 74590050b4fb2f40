// Image files through OpenImageIO. Alpha is read and written unassociated where
// the file stores it so (PNG, some TIFFs) and premultiplied here with the exact
// integer rounding of Image.h, so that a straight-alpha file survives a round
// trip bit for bit; OpenImageIO's own conversion goes through float.
//
// What the reader and the writer share: the attributes a file was read with,
// which go with its image to the output, and the library's own words. The
// module's entries are declared here for its one export (Codec.cpp).
#pragma once

#include "imageio/ChannelPlan.h"
#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"

#include <OpenImageIO/imageio.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vresk {

// How the file stored its pixels (StoredChannels), for an output that can
// store them so too, and what else it held.
struct FileAttributes : StoredChannels {
    OIIO::ParamValueList list;
    int bitsPerSample = 0;
};

std::unique_ptr<ReaderBackend> openWithLibrary(const std::filesystem::path& path, const ReadOptions& options);
void writeWithLibrary(const std::filesystem::path& path, const std::filesystem::path& temp, const Image& image,
                      const WriteOptions& options);
std::string encodeWithLibrary(const std::filesystem::path& named, const Image& image, const WriteOptions& options);
std::string writerFormat(const std::filesystem::path& path);

namespace oiio {

using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

// The library's last complaint on one line (`text`, or its global error).
std::string lastError(const std::string& text);
// The buffer type that holds pixels of `depth`.
TypeDesc bufferType(Depth depth);
using vresk::formatLabel; // shared with the other codec (ChannelPlan.h)

void setLibraryThreads(unsigned threads);

} // namespace oiio
} // namespace vresk
