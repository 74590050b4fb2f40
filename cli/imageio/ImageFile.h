// Reading and writing image files, chosen by extension (PNG, OpenEXR).
#pragma once

#include "imageio/Image.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vresk {

// Every failure to read or write an image; the message names the file.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class FileFormat { Png, Exr };

// The format an output path asks for by its extension; throws ImageError for an
// extension this build cannot write.
FileFormat formatForPath(const std::filesystem::path& path);

// Whether this build was made with the library for the format.
bool formatAvailable(FileFormat format);
std::string_view formatName(FileFormat format);

// Reads a PNG (8 or 16 bits: grey, grey+alpha, RGB, RGBA, palette) or an OpenEXR
// file (half or float: RGBA, RGB, Y) by its content. PNG keeps its depth (8 bits
// or fewer give Depth::Bits8, 16 bits Depth::Bits16); EXR gives Depth::Float with
// the origin at its data window's corner and the display window as frame.
Image readImage(const std::filesystem::path& path);

// Writes by extension: PNG as straight alpha, 8 bits from an 8-bit image, 16
// bits otherwise; EXR as premultiplied float RGBA whose data window is the
// image's bounds. The file appears complete or not at all.
void writeImage(const std::filesystem::path& path, const Image& image);

// How many threads the codecs may use to compress and decompress (OpenEXR).
void setCodecThreads(unsigned threads);

// The codecs themselves; they throw ImageError with the given name in the message.
Image readPng(const std::filesystem::path& path);
void writePng(const std::filesystem::path& path, const Image& image);
Image readExr(const std::filesystem::path& path);
void writeExr(const std::filesystem::path& path, const Image& image);

// The "'name': " that begins every message about a file.
std::string filePrefix(const std::filesystem::path& path);

} // namespace vresk
