// Writers for input files of every kind the command reads, made with the codec
// libraries directly so that the fixtures do not depend on the code under test.
#pragma once

#include "support/Files.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vresk::testing {

// A PNG in any colour type libpng knows. `samples` holds the channels of the
// colour type per pixel, row after row (palette: one index per pixel).
struct PngFixture {
    int width = 0;
    int height = 0;
    int colourType = 0; // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> paletteRgb;   // 3 bytes per entry
    std::vector<uint8_t> paletteAlpha; // tRNS for palette images
    bool interlaced = false;
    bool headerOnly = false; // stop after the header: a truncated file
    double fileGamma = 0.0;  // a gAMA chunk (1.0: linear) unless 0
    bool srgb = false;       // an sRGB chunk
};
void writePngFixture(const std::filesystem::path& path, const PngFixture& fixture);

// An EXR of the given channels ("R","G","B","A" or "Y", "A"...), half or float,
// with interleaved samples per pixel in the order of `channels`.
struct ExrFixture {
    int left = 0, top = 0, width = 0, height = 0; // data window
    int frameLeft = 0, frameTop = 0, frameWidth = 0, frameHeight = 0; // display window; 0: data
    std::vector<std::string> channels;
    bool half = false;
    std::vector<float> samples;
};
void writeExrFixture(const std::filesystem::path& path, const ExrFixture& fixture);

} // namespace vresk::testing
