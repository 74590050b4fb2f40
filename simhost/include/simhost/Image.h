// Host-owned pixel buffers. An Image owns one World record and its pixels; rows
// are padded (rowBytes > width * pixel size) and the buffer is fenced with guard
// bytes, so an effect that assumes packed rows or writes outside a world is caught.
#pragma once

#include "kestrix/KestrixHost.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace simhost {

enum class Depth { Bits8, Bits16, Float };

std::size_t pixelSize(Depth depth);
PixelFormat pixelFormatOf(Depth depth);
const char* depthName(Depth depth);

// Maps a pixel record to its depth, for templates over the three pixel types.
template <class P> struct PixelTraits;
template <> struct PixelTraits<Pixel8> {
    static constexpr Depth depth = Depth::Bits8;
    using Channel = uint8_t;
    static constexpr double maxValue = 255.0;
};
template <> struct PixelTraits<Pixel16> {
    static constexpr Depth depth = Depth::Bits16;
    using Channel = uint16_t;
    static constexpr double maxValue = 65535.0;
};
template <> struct PixelTraits<PixelFloat> {
    static constexpr Depth depth = Depth::Float;
    using Channel = float;
    static constexpr double maxValue = 1.0;
};

// The four channels of a pixel as an array, alpha first, and back; a pixel record
// is four channels with no padding.
template <class P>
std::array<typename PixelTraits<P>::Channel, 4> channelsOf(const P& p) noexcept {
    static_assert(sizeof(P) == 4 * sizeof(typename PixelTraits<P>::Channel));
    std::array<typename PixelTraits<P>::Channel, 4> c;
    std::memcpy(c.data(), &p, sizeof p);
    return c;
}
template <class P>
P pixelOf(const std::array<typename PixelTraits<P>::Channel, 4>& c) noexcept {
    P p;
    std::memcpy(&p, c.data(), sizeof p);
    return p;
}

// Extra bytes at the end of every row unless asked otherwise; a multiple of 16 so
// float rows stay aligned, and not a multiple of any pixel size's row.
inline constexpr int32_t DefaultRowPadding = 48;

// Hands out rows to threads: split(rows, fill) must call fill(begin, end) over
// ranges that cover [0, rows) once each, on any threads, and return when all
// are done.
using RowSplitter = std::function<void(int32_t rows, const std::function<void(int32_t, int32_t)>& fill)>;

class Image {
public:
    // An empty 0 x 0 8-bit image.
    Image();
    // Pixels start transparent black (all zero). Throws std::invalid_argument for
    // negative sizes or padding that is negative or not a multiple of 4.
    Image(int32_t width, int32_t height, Depth depth, int32_t originX = 0, int32_t originY = 0,
          int32_t rowPadding = DefaultRowPadding);
    // The same, the guards at the rows' ends written on `split`'s threads: the
    // pages of a large image are then first touched by many threads at once.
    Image(int32_t width, int32_t height, Depth depth, int32_t originX, int32_t originY, int32_t rowPadding,
          const RowSplitter& split);
    Image(const Image& other);
    Image& operator=(const Image& other);
    // A moved-from Image may only be destroyed or assigned to.
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image();

    // The world record handed to effects. Its address stays the same for the life
    // of the pixels, across moves of the Image.
    World* world() noexcept;
    const World* world() const noexcept;

    Depth depth() const noexcept;
    int32_t width() const noexcept;
    int32_t height() const noexcept;
    int32_t originX() const noexcept;
    int32_t originY() const noexcept;
    int32_t rowBytes() const noexcept;
    // The layer rectangle the buffer covers: origin to origin + size.
    Rect bounds() const noexcept;

    void setOrigin(int32_t originX, int32_t originY) noexcept;
    // extentRect defaults to the whole buffer (0, 0, width, height).
    void setExtent(const Rect& extent) noexcept;

    void* rowData(int32_t y) noexcept;
    const void* rowData(int32_t y) const noexcept;
    template <class P> P* row(int32_t y) noexcept { return static_cast<P*>(rowData(y)); }
    template <class P> const P* row(int32_t y) const noexcept {
        return static_cast<const P*>(rowData(y));
    }
    // Buffer coordinates; the caller keeps x, y inside the buffer and P matching depth().
    template <class P> P& at(int32_t x, int32_t y) noexcept { return row<P>(y)[x]; }
    template <class P> const P& at(int32_t x, int32_t y) const noexcept { return row<P>(y)[x]; }

    // Channel c (0 alpha, 1 red, 2 green, 3 blue) at buffer (x, y) in the depth's
    // own scale (0..255, 0..65535, 0.0..1.0).
    double channel(int32_t x, int32_t y, int c) const noexcept;
    void setChannel(int32_t x, int32_t y, int c, double value) noexcept;

    // True while the guard bytes before and after the buffer and the padding at the
    // end of every row still hold their pattern.
    bool guardsIntact() const noexcept;

    // Byte-exact comparison of the pixels (padding excluded), sizes and depth.
    bool samePixels(const Image& other) const noexcept;

    // The depth of the image that owns `world` (its own record or a copy that
    // describes the same buffer); empty when the world is not an Image's.
    static std::optional<Depth> depthOf(const World* world) noexcept;

    struct Storage;

private:
    std::unique_ptr<Storage> storage_;
};

// The same picture at another depth: 8 <-> 16 bits by the exact 257 factor, to and
// from float by the channel maximum, rounded to nearest and clamped for integers.
Image convertDepth(const Image& image, Depth depth);

// Box-filters the image down by whole factors (1 = unchanged). The result is
// ceil(width / factorX) x ceil(height / factorY); each pixel is the mean of the
// source pixels its box covers, so a partial box at the edge keeps full opacity.
// The origin is divided by the factors, rounded toward minus infinity.
Image downsample(const Image& image, int32_t factorX, int32_t factorY);
// The same, its output rows handed out by `split`. The pixels do not depend on the split.
Image downsample(const Image& image, int32_t factorX, int32_t factorY, const RowSplitter& split);

} // namespace simhost
