// In-memory images as the command hands them to the host: premultiplied ARGB in
// the host's own pixel records, tightly packed rows, at one of the three depths.
//
// The simulated host has an image type of its own (simhost/include/simhost/Image.h)
// and keeps it: its rows are padded and fenced with guard bytes so that an effect
// that assumes packed rows or writes outside its world is caught, which files,
// digests and codecs must not see. This one carries what a file says and the host
// does not know (its origin in the file, its frame). render/ copies between the
// two at the edge of the host; the pixel records and depths are the same.
#pragma once

#include <kestrix/KestrixHost.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vresk {

enum class Depth : uint8_t { Bits8, Bits16, Float };

std::string_view depthName(Depth depth);

// Half-open rectangle in the file's pixel space.
struct Bounds {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const Bounds&) const = default;
};

template <class P> struct PixelTraits;
template <> struct PixelTraits<Pixel8> {
    using Channel = uint8_t;
    static constexpr Depth depth = Depth::Bits8;
    static constexpr float maxValue = 255.0f;
};
template <> struct PixelTraits<Pixel16> {
    using Channel = uint16_t;
    static constexpr Depth depth = Depth::Bits16;
    static constexpr float maxValue = 65535.0f;
};
template <> struct PixelTraits<PixelFloat> {
    using Channel = float;
    static constexpr Depth depth = Depth::Float;
    static constexpr float maxValue = 1.0f;
};

// Images are limited so that a world's row size and every index stay well inside
// 32 bits, and so that a hostile header cannot make us allocate gigabytes.
constexpr int32_t MaxImageSide = 65536;
constexpr int64_t MaxImagePixels = int64_t{1} << 27;

// Empty when the size is acceptable, else a sentence saying why not.
std::string checkImageSize(int64_t width, int64_t height);

// Asks the system for its large pages over a buffer of pixels (a hint, no
// more): a frame is then first touched in a few dozen page faults instead of
// tens of thousands.
void preferLargePages(void* p, size_t bytes) noexcept;

// Leaves new elements default-initialised: for pixel records, not written at all,
// so that a buffer the caller fills whole costs no zeroing pass and its pages are
// first touched by the threads that fill them.
template <class T> struct UninitialisedAllocator : std::allocator<T> {
    template <class U> struct rebind { using other = UninitialisedAllocator<U>; };
    UninitialisedAllocator() = default;
    template <class U> UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        T* p = std::allocator<T>::allocate(n);
        preferLargePages(p, n * sizeof(T));
        return p;
    }
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class P> using PixelStore = std::vector<P, UninitialisedAllocator<P>>;

class Image {
public:
    Image() = default;
    // A transparent image of the given size; throws std::length_error beyond the limits.
    Image(Depth depth, int32_t width, int32_t height);

    // An image of the given size whose pixels hold whatever the memory held: only
    // for a caller that writes every pixel before anything reads one.
    static Image forOverwrite(Depth depth, int32_t width, int32_t height);

    Depth depth() const { return static_cast<Depth>(pixels_.index()); }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    size_t pixelSize() const;
    size_t rowBytes() const { return pixelSize() * static_cast<size_t>(width_); }
    size_t byteCount() const { return rowBytes() * static_cast<size_t>(height_); }

    // Where pixel (0, 0) lies in the file's pixel space (an EXR data window's
    // corner, a PNG's oFFs offset); 0, 0 for most files.
    int32_t originX = 0;
    int32_t originY = 0;
    // The picture's frame in the file's pixel space (an EXR display window);
    // equal to the pixel bounds unless a file said otherwise.
    Bounds frame;

    // Saturated at the ends of 32 bits: an origin set near them cannot overflow here.
    Bounds bounds() const;

    template <class P> P* data() { return std::get<PixelStore<P>>(pixels_).data(); }
    template <class P> const P* data() const { return std::get<PixelStore<P>>(pixels_).data(); }
    template <class P> P* row(int32_t y) { return data<P>() + static_cast<size_t>(y) * width_; }
    template <class P> const P* row(int32_t y) const {
        return data<P>() + static_cast<size_t>(y) * width_;
    }
    void* bytes();
    const void* bytes() const;

    // Calls f with a typed pointer to the first pixel (Pixel8*, Pixel16* or PixelFloat*).
    template <class F> decltype(auto) visit(F&& f) {
        return std::visit([&](auto& v) -> decltype(auto) { return f(v.data()); }, pixels_);
    }
    template <class F> decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& v) -> decltype(auto) { return f(v.data()); }, pixels_);
    }

private:
    enum class Fill : bool { Transparent, None };
    Image(Depth depth, int32_t width, int32_t height, Fill fill);

    int32_t width_ = 0;
    int32_t height_ = 0;
    std::variant<PixelStore<Pixel8>, PixelStore<Pixel16>, PixelStore<PixelFloat>> pixels_;
};

// Converts every pixel to another depth; premultiplication is kept. Float
// values outside 0..1 are clamped when going to an integer depth.
Image convertDepth(const Image& image, Depth depth);

// Channel conversions between depths, rounded to nearest.
uint16_t widen8To16(uint8_t v);
uint8_t narrow16To8(uint16_t v);

// Nearest integer to 0 <= x < 2^23, halves away from zero, as std::lround gives
// there. x - trunc(x) is exact in that range, so plain arithmetic does it, which
// the compiler keeps inline and in vector registers, without the library call.
inline int32_t roundHalfUp(float x) {
    const int32_t whole = static_cast<int32_t>(x);
    return whole + (x - static_cast<float>(whole) >= 0.5f ? 1 : 0);
}

// Inline: they run per channel of whole images (the test card, conversions).
inline uint8_t floatTo8(float v) {
    if (!(v > 0.0f)) return 0; // also NaN
    if (v >= 1.0f) return 255;
    return static_cast<uint8_t>(roundHalfUp(v * 255.0f));
}
inline uint16_t floatTo16(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    return static_cast<uint16_t>(roundHalfUp(v * 65535.0f));
}

// Straight-alpha colour to premultiplied and back, rounded to nearest, at the
// integer depths. Unpremultiplying what premultiply gave and premultiplying
// again reproduces it exactly.
uint8_t premultiply8(uint8_t colour, uint8_t alpha);
uint8_t unpremultiply8(uint8_t colour, uint8_t alpha);
uint16_t premultiply16(uint16_t colour, uint16_t alpha);
uint16_t unpremultiply16(uint16_t colour, uint16_t alpha);

// Straight RGBA of `channels` per pixel (3: RGB, 4: RGBA) into premultiplied ARGB
// of the same depth, and back to straight RGBA (always 4 channels).
void premultiplyRows(const uint8_t* rgba, Pixel8* out, size_t count);
void premultiplyRows(const uint16_t* rgba, Pixel16* out, size_t count);
void unpremultiplyRows(const Pixel8* in, uint8_t* rgba, size_t count);
void unpremultiplyRows(const Pixel16* in, uint16_t* rgba, size_t count);

// The smallest bounds that hold `base` and every pixel of the image that is
// not transparent black, grown from `base` on each side by whole blocks of
// blockX columns and blockY rows (a codec's blocks, counted from `base`'s corner).
Bounds contentBounds(const Image& image, const Bounds& base, int32_t blockX, int32_t blockY);
// The same over pixels of `depth` that lie elsewhere (a host's padded rows):
// `first` is the pixel at (area.left, area.top), rows are `rowBytes` apart.
Bounds contentBounds(Depth depth, const void* first, size_t rowBytes, const Bounds& area, const Bounds& base,
                     int32_t blockX, int32_t blockY);

// The same pixels with the empty border of `crop` removed: keeps what lies
// inside `crop` (in the file's pixel space) and makes the rest transparent.
Image cropTo(const Image& image, const Bounds& crop);

} // namespace vresk
