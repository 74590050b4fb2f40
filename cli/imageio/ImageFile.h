// Reading and writing image files through OpenImageIO: any format it reads is an
// input, the output's format is chosen by its extension. A build without
// OpenImageIO (Windows) reads and writes no files and says so.
#pragma once

#include "common/Errors.h"
#include "imageio/Image.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vresk {

// Every failure to read or write an image; the message names the file. To a
// command it is a failure like any other (exit code 1), caught where a
// Failure is (a frame of --keep-going, a record that could not be written).
class ImageError : public Failure {
public:
    using Failure::Failure;
};

// Whether this build reads and writes image files at all.
bool imageFilesAvailable();

// The file's attributes as the image library holds them, carried from an input
// to the outputs; opaque outside the library's own code.
struct FileAttributes;
// What a codec of the format's own library keeps of a file it read
// (DirectCodec.h).
struct DirectSource;

// What a file said about itself beyond the pixels that are warped.
struct ImageInfo {
    std::string format;      // the library's name: "openexr", "png", "tiff", "jpeg", ...
    std::string pixelType;   // of the chosen channels: "uint8", "uint16", "half", "float", ...
    std::string compression; // as the file names it ("zip", "dwaa:45", ...); may be empty
    double pixelAspect = 1.0;
    int32_t tileWidth = 0; // 0: scanlines (or strips)
    int32_t tileHeight = 0;
    // Everything read but not warped (other parts, layers and channels), one
    // sentence each, naming the file.
    std::vector<std::string> warnings;
    std::shared_ptr<const FileAttributes> attributes;
    std::shared_ptr<const DirectSource> direct;
};

struct ReadOptions {
    std::string part;  // a part (subimage) by number from 0 or by name; empty: the first with colour
    std::string layer; // a channel layer by name ("diffuse" for diffuse.R, ...); empty: the first
    // The format the pixels are written to a file in, when known ("openexr",
    // "png"): a file read for a file of its own format may skip the image module.
    std::string writtenAs = {};
};

// An image's header, known before its pixels are decoded.
struct ImageHeader {
    int32_t width = 0;
    int32_t height = 0;
    int32_t originX = 0;
    int32_t originY = 0;
    Bounds frame;
    Depth depth = Depth::Bits8;
    // Bytes the reader holds while decoding, besides the image it returns.
    uint64_t decodeBytes = 0;
    ImageInfo info;
};

// Opens a file, reads its header, and decodes its pixels only when asked, so
// that sizes can be checked first. The file is opened once: a pipe such as
// /dev/stdin is read whole into memory and decoded from there.
class ImageReader {
public:
    // Throws ImageError naming the file: missing, unreadable, not an image, too
    // large, no colour channels, an unknown part or layer.
    explicit ImageReader(const std::filesystem::path& path, const ReadOptions& options = {});
    ~ImageReader();
    ImageReader(ImageReader&&) noexcept;
    ImageReader& operator=(ImageReader&&) noexcept;

    const ImageHeader& header() const;
    // Premultiplied ARGB at the header's depth, placed at its origin, framed by its frame.
    Image read();
    // The same pixels into rows of the caller's, `rowBytes` apart (a host's padded world).
    void readInto(void* first, ptrdiff_t rowBytes);

private:
    std::unique_ptr<class ReaderBackend> backend_;
};

// Header and pixels in one step.
Image readImage(const std::filesystem::path& path, const ReadOptions& options = {});

struct WriteOptions {
    const ImageInfo* source = nullptr; // attributes, pixel type and compression to keep
    std::string type;                  // EXR pixel type, "half" or "float"; empty: the source's
    std::string compression;           // the library's compression name; empty: the source's
    double pixelAspect = 1.0;
    // Receives what the output could not keep of the source, one sentence each
    // naming the file (alpha the input had not, colour in a grey file, ...).
    std::vector<std::string>* warnings = nullptr;
};

// Writes by extension. The data window is the image's bounds and the display
// window its frame where the format holds them (EXR); alpha is written as the
// format expects (straight for PNG). The file appears complete or not at all.
void writeImage(const std::filesystem::path& path, const Image& image, const WriteOptions& options = {});
// The file the image library is writing on the calling thread, if any: for a
// process that ends from inside the library to say so.
const std::filesystem::path* fileBeingWritten();

// The file writeImage would write under the name `named` (whose extension
// picks the format; messages name it), as bytes in memory: for standard output.
std::string encodeImage(const std::filesystem::path& named, const Image& image, const WriteOptions& options = {});

// The library's name of the format an output path asks for by its extension;
// throws ImageError for an extension no writer knows.
std::string outputFormat(const std::filesystem::path& path);
// Whether `format` (a name outputFormat gives) stores a data window beside the
// display window.
bool formatHasDataWindow(const std::string& format);

// The columns and rows one compressed block of an EXR spans from the data
// window's corner: a compression's lines per chunk ("zip" 16, "dwab" 256, ...),
// B44's 4 x 4 and DWA's 8 x 8 pixel blocks, and a tiled file's tiles.
struct BlockSize {
    int32_t x = 1;
    int32_t y = 1;
};
BlockSize exrBlockSize(const std::string& compression, int32_t tileWidth, int32_t tileHeight);

// How many threads the image library may use to compress and decompress.
void setCodecThreads(unsigned threads);

// The image as a PNG in memory, with straight alpha: 8 bits, or as writeImage
// writes a file (8 bits from 8-bit, 16 otherwise) when `fileDepth`.
std::string pngInMemory(const Image& image, bool fileDepth);

// The "'name': " that begins every message about a file.
std::string filePrefix(const std::filesystem::path& path);

// A file's pixel aspect as the nearest simple fraction: files store it as a
// float or as two resolutions, so 10/11 arrives as 0.90909 and 1/2 as
// 2835/5669 pixels a metre. 1 where it is not a positive number.
double filePixelAspect(double v);

} // namespace vresk
