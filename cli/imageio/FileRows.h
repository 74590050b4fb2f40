// What every image codec does between a file's channels and the host's
// premultiplied ARGB, so that the same file gives the same pixels whichever
// library decoded it: the channel pick, the premultiplication with the exact
// integer rounding of Image.h, and straight alpha for the formats that store it.
#pragma once

#include "imageio/Image.h"

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace vresk {

// One row of a file's channels into premultiplied ARGB: `at` holds the
// offsets of red, green, blue and alpha within a pixel of `stride` values
// (alpha -1: opaque; `grey`: the red offset is the one grey channel, -1 for
// alpha alone).
// `straight`: the file stores alpha unassociated.
template <class T, class P>
void assembleRow(const T* in, int stride, const std::array<int, 4>& at, bool grey, bool straight, P* out,
                 int32_t width) {
    using Traits = PixelTraits<P>;
    const T opaque = static_cast<T>(Traits::maxValue);
    for (int32_t x = 0; x < width; ++x, in += stride) {
        const T red = at[0] >= 0 ? in[at[0]] : T{}; // a matte's colour is black
        const T green = grey ? red : in[at[1]];
        const T blue = grey ? red : in[at[2]];
        const T alpha = at[3] >= 0 ? in[at[3]] : opaque;
        if constexpr (std::is_same_v<P, Pixel8>) {
            out[x] = straight ? P{alpha, premultiply8(red, alpha), premultiply8(green, alpha), premultiply8(blue, alpha)}
                              : P{alpha, red, green, blue};
        } else if constexpr (std::is_same_v<P, Pixel16>) {
            out[x] = straight ? P{alpha, premultiply16(red, alpha), premultiply16(green, alpha),
                                  premultiply16(blue, alpha)}
                              : P{alpha, red, green, blue};
        } else {
            out[x] = straight ? P{alpha, red * alpha, green * alpha, blue * alpha} : P{alpha, red, green, blue};
        }
    }
}

// The image as straight-alpha RGBA for a file: 8 bits from 8-bit pixels, 16
// from the others. Float is unpremultiplied in float, so that faint pixels
// keep their colour.
struct StraightRows {
    bool sixteen = false;
    std::vector<uint8_t> rgba8;
    std::vector<uint16_t> rgba16;
};

inline StraightRows straightRows(const Image& image) {
    const size_t count = size_t(image.width()) * size_t(image.height());
    StraightRows s;
    switch (image.depth()) {
    case Depth::Bits8:
        s.rgba8.resize(count * 4);
        unpremultiplyRows(image.data<Pixel8>(), s.rgba8.data(), count);
        break;
    case Depth::Bits16:
        s.sixteen = true;
        s.rgba16.resize(count * 4);
        unpremultiplyRows(image.data<Pixel16>(), s.rgba16.data(), count);
        break;
    case Depth::Float: {
        s.sixteen = true;
        s.rgba16.resize(count * 4);
        uint16_t* out = s.rgba16.data();
        const PixelFloat* in = image.data<PixelFloat>();
        for (size_t i = 0; i < count; ++i, out += 4) {
            const PixelFloat p = in[i];
            const float inv = p.alpha > 0.0f ? 1.0f / p.alpha : 0.0f;
            out[0] = floatTo16(p.red * inv);
            out[1] = floatTo16(p.green * inv);
            out[2] = floatTo16(p.blue * inv);
            out[3] = floatTo16(p.alpha);
        }
        break;
    }
    }
    return s;
}

// Stored pixel (sx, sy) of displayed pixel (dx, dy) under each EXIF
// orientation, 2 to 8 (1 is upright); W, H: the stored size.
inline std::pair<int32_t, int32_t> storedPixel(int orientation, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    switch (orientation) {
    case 2: return {w - 1 - dx, dy};
    case 3: return {w - 1 - dx, h - 1 - dy};
    case 4: return {dx, h - 1 - dy};
    case 5: return {dy, dx};
    case 6: return {dy, h - 1 - dx};
    case 7: return {w - 1 - dy, h - 1 - dx};
    case 8: return {w - 1 - dy, dx};
    default: return {dx, dy};
    }
}

} // namespace vresk
