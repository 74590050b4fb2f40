// Luminance/chroma OpenEXR files (channels Y, RY, BY with subsampled chroma),
// which OpenImageIO 2.4 refuses: read through OpenEXR's own RGBA interface,
// which turns them into RGB as the format defines.
#pragma once

#include "imageio/Image.h"

#include <OpenImageIO/paramlist.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vresk {

struct LuminanceChromaHeader {
    int32_t width = 0;
    int32_t height = 0;
    int32_t originX = 0;
    int32_t originY = 0;
    Bounds frame;
    float pixelAspect = 1.0f;
    std::optional<std::array<float, 8>> chromaticities;
    std::string compression; // OpenImageIO's name for it
    bool alpha = false;
    // Every other attribute of the header, named as OpenImageIO names those
    // of the EXR files it reads (owner is Copyright, ...), so that they are
    // written back as they came.
    OIIO::ParamValueList attributes;
    std::vector<std::string> warnings;
};

// Whether the file is an OpenEXR file whose colour is luminance and chroma.
bool isLuminanceChromaExr(const std::filesystem::path& path);
// Throws ImageError naming the file.
LuminanceChromaHeader readLuminanceChromaHeader(const std::filesystem::path& path);
// Premultiplied RGBA into `out`, width x height pixels of the data window.
void readLuminanceChromaPixels(const std::filesystem::path& path, PixelFloat* out);

} // namespace vresk
