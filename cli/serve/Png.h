// PNG files made in memory, for the page of vresk serve.
#pragma once

#include "imageio/Image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vresk {

// How much of the image's depth the PNG keeps.
enum class PngDepth {
    Display, // 8 bits, whatever the image's depth: what the page shows
    File,    // as vresk render writes a file: 8 bits from 8-bit, 16 bits otherwise
};

// The image as a PNG with straight alpha, compressed for speed rather than size.
// Throws std::runtime_error if the encoder fails.
std::string encodePng(const Image& image, PngDepth depth);

// The image as rows of 8-bit straight RGBA, top row first: the bytes of
// encodePng(image, PngDepth::Display) before compression, for a canvas.
std::string displayRgba(const Image& image);

// The columns [begin, end) of one row that a patch sends.
struct RowSpan {
    int32_t begin = 0;
    int32_t end = 0;
    bool operator==(const RowSpan&) const = default;
};

// Only the given columns of each row, as displayRgba gives them: first a
// table of each row's span (begin and end, 32-bit little-endian), then the
// pixels of every span, top row first. `rows` has one span a row.
std::string displayRgbaRows(const Image& image, const std::vector<RowSpan>& rows);

} // namespace vresk
