// JPEG for the portable codec, through libjpeg-turbo with the settings the
// OpenImageIO codec gets on Linux from the same library: the integer DCT,
// fancy upsampling and block smoothing, 8-bit RGB or grey out; quality 98 and
// 4:2:0 (or the source's subsampling) in. The same file thus decodes to the
// same bytes on both systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vresk::jpeg {

struct Header {
    int32_t width = 0;
    int32_t height = 0;
    int channels = 0;      // 1 (grey) or 3 (RGB, CMYK read as RGB)
    bool cmyk = false;     // stored as inks (CMYK or YCCK)
    bool progressive = false;
    std::string subsampling; // "4:2:0", "4:2:2", "4:4:4", "4:1:1", "4:4:0"; empty for grey
    double pixelAspect = 1.0; // as the Linux reader takes it from the density: x over y
    int orientation = 1;      // Exif's, 1 to 8 (1: stored upright)
};

// Each throws std::runtime_error with the library's reason (no file name).
Header readHeader(const unsigned char* data, size_t size);
// Rows of `header.channels` bytes a pixel, tightly packed, into `out`.
void decode(const unsigned char* data, size_t size, const Header& header, unsigned char* out);

struct EncodeOptions {
    int quality = 98;
    std::string subsampling; // empty: 4:2:0
    double pixelAspect = 1.0;
};
// Tightly packed 8-bit pixels of 1 (grey) or 3 (RGB) channels.
std::string encode(const unsigned char* pixels, int32_t width, int32_t height, int channels,
                   const EncodeOptions& options);

} // namespace vresk::jpeg
