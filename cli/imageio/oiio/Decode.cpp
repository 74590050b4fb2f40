// A file's pixels through OpenImageIO into premultiplied ARGB rows: a strip at
// a time, put upright where EXIF says the file is turned.
#include "imageio/ExrLuminance.h"
#include "imageio/FileRows.h"
#include "imageio/oiio/Reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace vresk::oiio {

// Rows land in stored order; turning is left to decodeUpright. P has to match header_.depth,
// because the library fills the buffer by that depth while its size is counted in P's channels.
template <class P>
void OiioReader::decodeInto(unsigned char* first, ptrdiff_t rowBytes) {
    using T = typename PixelTraits<P>::Channel;
    auto rowAt = [&](int32_t y) { return reinterpret_cast<P*>(first + ptrdiff_t(y) * rowBytes); };
    // The helper fills tightly packed rows, so the whole picture goes through a temporary and is
    // copied row by row to honour rowBytes. The pixels are PixelFloat, so the copy holds only when
    // P is too.
    if (luminanceChroma) {
        std::vector<PixelFloat> pixels(size_t(header_.width) * size_t(header_.height));
        readLuminanceChromaPixels(path, pixels.data());
        for (int32_t y = 0; y < header_.height; ++y)
            std::memcpy(rowAt(y), pixels.data() + size_t(y) * size_t(header_.width), size_t(header_.width) * sizeof(P));
        return;
    }
    const std::vector<int> used = pick.used();
    // The library reads one contiguous range of channels, so it runs from the lowest to the
    // highest in use. With R, G, B, A at 5, 4, 3, 7, chBegin is 3, chEnd 8 and stride 5, and red
    // sits at offset 2. The pick must hold at least one channel, or there is nothing to
    // dereference.
    const auto [lo, hi] = std::minmax_element(used.begin(), used.end());
    const int chBegin = *lo, chEnd = *hi + 1, stride = chEnd - chBegin;
    const bool grey = !pick.rgb();
    // A matte's colour is black: premultiplied, nothing but its alpha.
    const std::array<int, 4> at = pick.alphaOnly() ? std::array{-1, 0, 0, pick.a - chBegin}
                                  : grey ? std::array{pick.y - chBegin, 0, 0, pick.a >= 0 ? pick.a - chBegin : -1}
                                         : std::array{pick.r - chBegin, pick.g - chBegin, pick.b - chBegin,
                                                      pick.a >= 0 ? pick.a - chBegin : -1};
    const bool straight = pick.a >= 0 && imageSpec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    const int32_t width = imageSpec.width, height = imageSpec.height; // as stored
    const size_t rowValues = size_t(width) * size_t(stride);
    // Scanline files are decoded a strip at a time, into a buffer that stays
    // in cache; tiled files whole.
    const int32_t strip = imageSpec.tile_width > 0 ? height : std::min(height, StripRows);
    std::vector<T> buffer(rowValues * size_t(strip));
    for (int32_t y0 = 0; y0 < height; y0 += strip) {
        // The last strip may be short: 100 rows in strips of 64 leave 36 for the second pass.
        const int32_t y1 = std::min(height, y0 + strip);
        // A tiled file makes this loop run once, since its strip is the full height. Scanlines are
        // numbered from the image's own origin, which need not be 0, hence imageSpec.y.
        const bool ok = imageSpec.tile_width > 0
                            ? input->read_image(part, 0, chBegin, chEnd, bufferType(header_.depth), buffer.data())
                            : input->read_scanlines(part, 0, imageSpec.y + y0, imageSpec.y + y1, 0, chBegin, chEnd,
                                                    bufferType(header_.depth), buffer.data());
        if (!ok) throw ImageError(filePrefix(path) + "is damaged: " + lastError(input->geterror()));
        for (int32_t y = y0; y < y1; ++y)
            assembleRow(buffer.data() + size_t(y - y0) * rowValues, stride, at, grey, straight, rowAt(y), width);
    }
}

// Decodes the stored picture into a second full-size buffer, then looks up the stored pixel for
// each upright one. A quarter turn swaps the sides: 6000 by 4000 stored is 4000 by 6000 upright.
template <class P>
void OiioReader::decodeUpright(unsigned char* first, ptrdiff_t rowBytes) {
    const int32_t w = imageSpec.width, h = imageSpec.height;
    PixelStore<P> stored(size_t(w) * size_t(h));
    decodeInto<P>(reinterpret_cast<unsigned char*>(stored.data()), ptrdiff_t(sizeof(P)) * w);
    for (int32_t dy = 0; dy < header_.height; ++dy) {
        P* out = reinterpret_cast<P*>(first + ptrdiff_t(dy) * rowBytes);
        for (int32_t dx = 0; dx < header_.width; ++dx) {
            const auto [sx, sy] = storedPixel(orientation, dx, dy, w, h);
            out[dx] = stored[size_t(sy) * size_t(w) + size_t(sx)];
        }
    }
}

void OiioReader::readInto(void* first, ptrdiff_t rowBytes) {
    auto* rows = static_cast<unsigned char*>(first);
    // EXIF's turned or mirrored values are 2 to 8; anything else is read as upright.
    const bool upright = orientation <= 1 || orientation > 8;
    switch (header_.depth) {
    case Depth::Bits8: upright ? decodeInto<Pixel8>(rows, rowBytes) : decodeUpright<Pixel8>(rows, rowBytes); break;
    case Depth::Bits16: upright ? decodeInto<Pixel16>(rows, rowBytes) : decodeUpright<Pixel16>(rows, rowBytes); break;
    case Depth::Float:
        upright ? decodeInto<PixelFloat>(rows, rowBytes) : decodeUpright<PixelFloat>(rows, rowBytes);
        break;
    }
}

} // namespace vresk::oiio
