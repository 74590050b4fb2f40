// Image files through OpenImageIO. Alpha is read and written unassociated where
// the file stores it so (PNG, some TIFFs) and premultiplied here with the exact
// integer rounding of Image.h, so that a straight-alpha file survives a round
// trip bit for bit; OpenImageIO's own conversion goes through float.
//
// What the reader and the writer share: the attributes a file was read with,
// which go with its image to the output, and the library's own words. The
// module's entries are declared here for its one export (Codec.cpp).
#pragma once

#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"

#include <OpenImageIO/imageio.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vresk {

struct FileAttributes {
    OIIO::ParamValueList list;
    // How the file stored its pixels, for an output that can store them so too.
    bool alpha = true;  // it has an alpha channel
    bool grey = false;  // luminance alone (Y, or a grey PNG or TIFF)
    bool matte = false; // alpha alone
    bool cmyk = false;  // inks, read as RGB
    bool luminanceChroma = false; // an EXR's Y, RY, BY, read as RGB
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
// A format as messages name it: "OpenEXR", "PNG", "TIFF", ...
std::string formatLabel(const std::string& format);

void setLibraryThreads(unsigned threads);

} // namespace oiio
} // namespace vresk
