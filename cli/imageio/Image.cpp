/*
 * Holds images of premultiplied pixels in one of three depths and does the arithmetic on them:
 * size checks, premultiplying and its inverse, depth conversion, finding content and cropping. The
 * depth is chosen at run time when an image is built, and visit then hands the typed pixels to
 * templates, so one body serves the three pixel types. Positions are absolute: an image covers its
 * bounds, counted from its origin, and also carries a frame that need not match them. Code that
 * makes a new image from an old one therefore has to carry over both origin and frame, as
 * convertDepth and cropTo do.
 */
#include "imageio/Image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace vresk {

void preferLargePages(void* p, size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    // Only the whole 2 MB pages inside the buffer: its ends are shared with other allocations.
    constexpr uintptr_t Large = uintptr_t{2} << 20;
    // The start is rounded up and the end down to 2 MB. A 6 MB buffer at address 3 MB runs to 9
    // MB, so the range from 4 to 8 MB is advised.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + Large - 1) & ~(Large - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(Large - 1);
    // A small buffer may hold no whole large page, and then the end falls at or before the start;
    // the test keeps the unsigned length from wrapping. The call is a hint, so its failure is
    // ignored and the memory works as before.
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

std::string_view depthName(Depth depth) {
    switch (depth) {
    case Depth::Bits8: return "8";
    case Depth::Bits16: return "16";
    case Depth::Float: return "float";
    }
    return "?";
}

// An empty result means that the size is fine; otherwise the text gives the reason, ready for an
// error message.
std::string checkImageSize(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0)
        return "the image has no pixels (" + std::to_string(width) + " x " +
               std::to_string(height) + ")";
    // The sides are tested before the product, so a side beyond the limit never reaches the
    // multiplication.
    if (width > MaxImageSide || height > MaxImageSide || width * height > MaxImagePixels)
        return "an image of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels is too large (at most " + std::to_string(MaxImageSide) +
               " on a side and " + std::to_string(MaxImagePixels) + " pixels in all)";
    return {};
}

Image::Image(Depth depth, int32_t width, int32_t height)
    : Image(depth, width, height, Fill::Transparent) {}

// Skips the transparent fill, so the caller must write each pixel before reading it.
Image Image::forOverwrite(Depth depth, int32_t width, int32_t height) {
    return Image(depth, width, height, Fill::None);
}

Image::Image(Depth depth, int32_t width, int32_t height, Fill fill) : width_(width), height_(height) {
    // The size is checked before the count is worked out and memory is requested, so zero,
    // negative or oversized dimensions end in std::length_error.
    if (std::string why = checkImageSize(width, height); !why.empty())
        throw std::length_error(why);
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // The argument serves two ends: its type selects the pixel store, and its value is the
    // transparent pixel used for filling.
    const auto make = [&](auto zero) {
        using Store = PixelStore<decltype(zero)>;
        return fill == Fill::Transparent ? Store(count, zero) : Store(count);
    };
    switch (depth) {
    case Depth::Bits8: pixels_ = make(Pixel8{}); break;
    case Depth::Bits16: pixels_ = make(Pixel16{}); break;
    case Depth::Float: pixels_ = make(PixelFloat{}); break;
    }
    // The frame starts out equal to the image's own bounds. It does not follow later changes of
    // the origin, so whoever moves the image sets the frame as well.
    frame = bounds();
}

Bounds Image::bounds() const {
    // The far edge is added in 64 bits and held at INT32_MAX: an origin of 2147483000 with a size
    // of 1000 would otherwise overflow. In that case the bounds are narrower than the image.
    auto end = [](int32_t origin, int32_t size) {
        return static_cast<int32_t>(std::min<int64_t>(int64_t{origin} + size, INT32_MAX));
    };
    return {originX, originY, end(originX, width_), end(originY, height_)};
}

size_t Image::pixelSize() const {
    switch (depth()) {
    case Depth::Bits8: return sizeof(Pixel8);
    case Depth::Bits16: return sizeof(Pixel16);
    case Depth::Float: return sizeof(PixelFloat);
    }
    return 0;
}

void* Image::bytes() {
    return visit([](auto* p) -> void* { return p; });
}
const void* Image::bytes() const {
    return visit([](const auto* p) -> const void* { return p; });
}

// 257 is 65535 / 255, so the ends of the range meet exactly: 0 stays 0, 255 becomes 65535 and 128
// becomes 32896.
uint16_t widen8To16(uint8_t v) { return static_cast<uint16_t>(v * 257); }
// Adding half the divisor rounds to nearest. A widened value comes back unchanged: 32896 gives 128
// again.
uint8_t narrow16To8(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }

// Rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100.
uint8_t premultiply8(uint8_t colour, uint8_t alpha) {
    return static_cast<uint8_t>((colour * alpha + 127u) / 255u);
}
// Undoes premultiply8 only as far as rounding allows: 100 at alpha 128 gives (25500 + 64) / 128 =
// 199, where 200 went in. Alpha 0 has no colour to recover and would divide by zero, so it gives
// 0. A colour above its alpha is held at 255.
uint8_t unpremultiply8(uint8_t colour, uint8_t alpha) {
    if (alpha == 0) return 0;
    return static_cast<uint8_t>(std::min(255u, (colour * 255u + alpha / 2u) / alpha));
}
uint16_t premultiply16(uint16_t colour, uint16_t alpha) {
    // The largest product plus the rounding term is 4294868992, which still fits in 32 unsigned
    // bits.
    return static_cast<uint16_t>((uint32_t{colour} * alpha + 32767u) / 65535u);
}
uint16_t unpremultiply16(uint16_t colour, uint16_t alpha) {
    if (alpha == 0) return 0;
    const uint64_t v = (uint64_t{colour} * 65535u + alpha / 2u) / alpha;
    return static_cast<uint16_t>(std::min<uint64_t>(65535u, v));
}

namespace {

// One row conversion for both integer depths, with that depth's rounding.
template <class Value, class Pixel, Value (*Premultiply)(Value, Value)>
void premultiplyEach(const Value* rgba, Pixel* out, size_t count) {
    // The two layouts differ: the input has alpha last in each group of four values, the pixel has
    // it first.
    for (size_t i = 0; i < count; ++i, rgba += 4) {
        const Value a = rgba[3];
        out[i] = {a, Premultiply(rgba[0], a), Premultiply(rgba[1], a), Premultiply(rgba[2], a)};
    }
}

// Alpha is copied as it stands. Where it is 0, the three colours come out as 0 too, whatever the
// pixel held.
template <class Value, class Pixel, Value (*Unpremultiply)(Value, Value)>
void unpremultiplyEach(const Pixel* in, Value* rgba, size_t count) {
    for (size_t i = 0; i < count; ++i, rgba += 4) {
        const Pixel p = in[i];
        // A premultiplied colour above its alpha is not a valid pixel; clamping
        // to white is the least surprising way to show it.
        rgba[0] = Unpremultiply(std::min(p.red, p.alpha), p.alpha);
        rgba[1] = Unpremultiply(std::min(p.green, p.alpha), p.alpha);
        rgba[2] = Unpremultiply(std::min(p.blue, p.alpha), p.alpha);
        rgba[3] = p.alpha;
    }
}

} // namespace

void premultiplyRows(const uint8_t* rgba, Pixel8* out, size_t count) {
    premultiplyEach<uint8_t, Pixel8, premultiply8>(rgba, out, count);
}
void premultiplyRows(const uint16_t* rgba, Pixel16* out, size_t count) {
    premultiplyEach<uint16_t, Pixel16, premultiply16>(rgba, out, count);
}
void unpremultiplyRows(const Pixel8* in, uint8_t* rgba, size_t count) {
    unpremultiplyEach<uint8_t, Pixel8, unpremultiply8>(in, rgba, count);
}
void unpremultiplyRows(const Pixel16* in, uint16_t* rgba, size_t count) {
    unpremultiplyEach<uint16_t, Pixel16, unpremultiply16>(in, rgba, count);
}

namespace {

// The source type picks among three overloads and the target type is given explicitly. Float
// sources use the specialisations below, while the integer sources branch at compile time.
template <class To> To convertPixel(const PixelFloat& p);
template <> PixelFloat convertPixel<PixelFloat>(const PixelFloat& p) { return p; }
template <> Pixel16 convertPixel<Pixel16>(const PixelFloat& p) {
    return {floatTo16(p.alpha), floatTo16(p.red), floatTo16(p.green), floatTo16(p.blue)};
}
template <> Pixel8 convertPixel<Pixel8>(const PixelFloat& p) {
    return {floatTo8(p.alpha), floatTo8(p.red), floatTo8(p.green), floatTo8(p.blue)};
}

template <class To> To convertPixel(const Pixel8& p) {
    // Integer to integer goes through the exact widening and narrowing above, never through float.
    // To float, the value is divided by its maximum, so 255 becomes exactly 1.
    if constexpr (std::is_same_v<To, Pixel8>) return p;
    else if constexpr (std::is_same_v<To, Pixel16>)
        return {widen8To16(p.alpha), widen8To16(p.red), widen8To16(p.green), widen8To16(p.blue)};
    else
        return {p.alpha / 255.0f, p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f};
}
template <class To> To convertPixel(const Pixel16& p) {
    if constexpr (std::is_same_v<To, Pixel16>) return p;
    else if constexpr (std::is_same_v<To, Pixel8>)
        return {narrow16To8(p.alpha), narrow16To8(p.red), narrow16To8(p.green),
                narrow16To8(p.blue)};
    else
        return {p.alpha / 65535.0f, p.red / 65535.0f, p.green / 65535.0f, p.blue / 65535.0f};
}

template <class To, class From>
void convertAll(const From* in, To* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = convertPixel<To>(in[i]);
}

} // namespace

Image convertDepth(const Image& image, Depth depth) {
    Image out(depth, image.width(), image.height());
    // The new image has only its size so far; without these lines it would lose its place and its
    // frame would shrink to its own bounds.
    out.originX = image.originX;
    out.originY = image.originY;
    out.frame = image.frame;
    const size_t count = static_cast<size_t>(image.width()) * image.height();
    // The nested visits resolve source and target type separately, which covers every pairing of
    // depths, including equal ones, where the pixels are just copied.
    image.visit([&](const auto* in) {
        out.visit([&](auto* o) {
            using To = std::remove_pointer_t<decltype(o)>;
            convertAll<To>(in, o, count);
        });
    });
    return out;
}

namespace {

// Alpha alone does not decide: a premultiplied pixel with colour but zero alpha adds light, so it
// counts as content.
template <class P> bool blank(const P& p) {
    using T = typename PixelTraits<P>::Channel;
    return p.alpha == T{} && p.red == T{} && p.green == T{} && p.blue == T{};
}

// Grows `base` by whole blocks until it reaches `edge`, on the side `edge` lies.
int32_t growLow(int32_t base, int32_t edge, int32_t block) {
    if (edge >= base) return base;
    // Division rounded up, in 64 bits: with base 0, edge -5 and block 16 it is (5 + 15) / 16 = 1
    // block, so the edge moves to -16.
    const int64_t blocks = (int64_t{base} - edge + block - 1) / block;
    return static_cast<int32_t>(int64_t{base} - blocks * block);
}
int32_t growHigh(int32_t base, int32_t edge, int32_t block) {
    if (edge <= base) return base;
    // The same towards higher values: base 100, edge 117 and block 16 need (17 + 15) / 16 = 2
    // blocks and give 132.
    const int64_t blocks = (int64_t{edge} - base + block - 1) / block;
    return static_cast<int32_t>(int64_t{base} + blocks * block);
}

} // namespace

Bounds contentBounds(Depth depth, const void* first, size_t rowBytes, const Bounds& area, const Bounds& base,
                     int32_t blockX, int32_t blockY) {
    // Starting from `base` means that the result never gets smaller than it, and a blank area
    // returns `base` itself.
    Bounds found = base;
    // The argument only carries the pixel type into the lambda; its value is not used.
    const auto scan = [&](auto pixel) {
        using P = decltype(pixel);
        for (int32_t y = area.top; y < area.bottom; ++y) {
            const P* row = reinterpret_cast<const P*>(static_cast<const unsigned char*>(first) +
                                                      size_t(y - area.top) * rowBytes);
            // Inside `base` every pixel is kept already: only what lies beside it is looked at.
            const bool beside = y >= base.top && y < base.bottom;
            // The clamps keep the skipped range inside the area. With an area of 0 to 100 and a
            // base of 20 to 80, the scan jumps from 20 to 80; a base of -50 to 30 is skipped from
            // 0 to 30. Rows above or below the base get the area's right edge, so nothing is
            // skipped.
            const int32_t skipFrom = beside ? std::clamp(base.left, area.left, area.right) : area.right;
            const int32_t skipTo = beside ? std::clamp(base.right, area.left, area.right) : area.right;
            for (int32_t x = area.left; x < area.right; ++x) {
                if (x == skipFrom) x = skipTo;
                // The jump can land on the right edge, one past the row's last pixel, so this test
                // has to come before the read.
                if (x >= area.right) break;
                if (blank(row[x - area.left])) continue;
                found.left = std::min(found.left, x);
                // Right and bottom are exclusive, hence the added one.
                found.right = std::max(found.right, x + 1);
                found.top = std::min(found.top, y);
                found.bottom = std::max(found.bottom, y + 1);
            }
        }
    };
    switch (depth) {
    case Depth::Bits8: scan(Pixel8{}); break;
    case Depth::Bits16: scan(Pixel16{}); break;
    case Depth::Float: scan(PixelFloat{}); break;
    }
    // A block size below 1 counts as 1, which avoids a division by zero and grows to the exact
    // pixel.
    const int32_t bx = std::max(1, blockX), by = std::max(1, blockY);
    // Each side grows on its own by whole blocks counted from the edge of `base`, so block
    // positions relative to `base` are kept.
    return {growLow(base.left, found.left, bx), growLow(base.top, found.top, by),
            growHigh(base.right, found.right, bx), growHigh(base.bottom, found.bottom, by)};
}

Bounds contentBounds(const Image& image, const Bounds& base, int32_t blockX, int32_t blockY) {
    return contentBounds(image.depth(), image.bytes(), image.rowBytes(), image.bounds(), base, blockX, blockY);
}

Image cropTo(const Image& image, const Bounds& crop) {
    // The transparent fill matters here: wherever the crop reaches beyond the image, nothing is
    // copied and the pixels stay as they were made. An empty or oversized crop throws from this
    // constructor.
    Image out(image.depth(), crop.width(), crop.height());
    out.originX = crop.left;
    out.originY = crop.top;
    out.frame = image.frame;
    const Bounds src = image.bounds();
    // The overlap is worked out in absolute coordinates. An image over columns 0 to 100 and a crop
    // of -10 to 50 share 0 to 50.
    const int32_t left = std::max(src.left, crop.left), right = std::min(src.right, crop.right);
    const int32_t top = std::max(src.top, crop.top), bottom = std::min(src.bottom, crop.bottom);
    // A crop that misses the image altogether is no error and gives a fully transparent result.
    if (left >= right || top >= bottom) return out;
    const size_t bytes = static_cast<size_t>(right - left) * image.pixelSize();
    for (int32_t y = top; y < bottom; ++y) {
        image.visit([&](const auto* in) {
            using P = std::remove_cv_t<std::remove_pointer_t<decltype(in)>>;
            // The absolute position is turned into an offset within each image. In the example
            // above, the source starts at column 0 and the target at column 10. Both have the same
            // depth, so one pixel type and one byte count fit both.
            const P* from = image.row<P>(y - src.top) + (left - src.left);
            P* to = out.row<P>(y - crop.top) + (left - crop.left);
            std::memcpy(to, from, bytes);
        });
    }
    return out;
}

} // namespace vresk
