/*
 * Owns pixel buffers in three depths, each described by a World record handed out by pointer.
 * Storage makes one zeroed block with a patterned guard before and after the pixels and the same
 * pattern in the row padding; guardsIntact later looks for changes to it. The record's hostData
 * points back to its Storage, which is how depthOf finds the depth of a bare World. On top of this
 * sit channel access as doubles, depth conversion and a box filter whose rows a splitter can share
 * out.
 */
#include "simhost/Image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace simhost {

namespace {

// A multiple of Alignment, so that the first pixel, which follows the leading guard, is aligned
// like the block itself.
constexpr std::size_t GuardBytes = 64;
constexpr std::size_t Alignment = 64; // of the block, so that rows of floats stay aligned
constexpr uint8_t GuardPattern = 0xA5;
// Marks a World whose hostData is an Image's storage.
constexpr uint64_t StorageMagic = 0x56524B5349484F53ull;

// Large buffers in the system's 2 MB pages where it offers them: a frame's
// pixels are then first touched in a few dozen page faults, not tens of
// thousands. Only a hint; without it the pages are the usual ones.
void preferLargePages(void* p, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    // The start is rounded up and the end down, so that only whole 2 MB pages inside the buffer
    // are advised. A buffer from 3 MB to 9 MB gives 4 MB to 8 MB; one that holds no whole page is
    // left alone.
    constexpr std::uintptr_t Large = std::uintptr_t{2} << 20;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(p) + Large - 1) & ~(Large - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(Large - 1);
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

} // namespace

// The heap part of an Image. Its address stays the same when the Image is moved, so World pointers
// and hostData stay valid across a move.
struct Image::Storage {
    uint64_t magic = StorageMagic;
    World world{};
    Depth depth = Depth::Bits8;
    std::size_t bytes = 0;     // pixel area, guards excluded
    unsigned char* block = nullptr; // guards + pixels, 64-byte aligned
    void* allocation = nullptr;     // what block lies in
    int32_t rowPadding = 0;

    Storage(int32_t width, int32_t height, Depth d, int32_t originX, int32_t originY,
            int32_t padding, const RowSplitter* split = nullptr)
        : depth(d), rowPadding(padding) {
        if (width < 0 || height < 0) throw std::invalid_argument("image size must not be negative");
        if (padding < 0 || padding % 4 != 0)
            throw std::invalid_argument("row padding must be a non-negative multiple of 4");
        // Formed in 64 bits, so that a wide image cannot wrap before the test below; the limit is
        // there because World keeps rowBytes as int32_t.
        const int64_t rowBytes = int64_t(width) * int64_t(pixelSize(d)) + padding;
        if (rowBytes > std::numeric_limits<int32_t>::max())
            throw std::invalid_argument("image rows too wide");
        bytes = std::size_t(rowBytes) * std::size_t(height);
        // Zeroed by the allocator: a large image gets fresh pages, which the
        // system zeroes when they are first touched, by whichever thread
        // touches them, instead of one pass over all of them here.
        allocation = std::calloc(bytes + 2 * GuardBytes + Alignment - 1, 1);
        if (!allocation) throw std::bad_alloc();
        preferLargePages(allocation, bytes + 2 * GuardBytes);
        // Moves up to the next multiple of 64: an address 16 past one moves by 48, and the outer
        // modulo makes an aligned address move by 0 instead of 64. The allocation's extra
        // Alignment - 1 bytes cover the largest shift, 63.
        block = static_cast<unsigned char*>(allocation) +
                (Alignment - reinterpret_cast<std::uintptr_t>(allocation) % Alignment) % Alignment;
        std::memset(block, GuardPattern, GuardBytes);
        std::memset(block + GuardBytes + bytes, GuardPattern, GuardBytes);
        unsigned char* data = block + GuardBytes;
        world.worldFlags = d == Depth::Bits16 ? WorldFlagDeep : 0;
        world.width = width;
        world.height = height;
        world.extentRect = Rect{0, 0, width, height};
        world.originX = originX;
        world.originY = originY;
        world.rowBytes = int32_t(rowBytes);
        world.data = data;
        world.hostData = this;
        // With 40 bytes of pixels and 8 of padding, row 0 gets the pattern in bytes 40 to 47 and
        // row 1 in bytes 88 to 95. Different rows touch different bytes, so a splitter may run its
        // bands side by side.
        const auto fence = [&](int32_t first, int32_t end) {
            for (int32_t y = first; y < end; ++y)
                std::memset(data + std::size_t(y + 1) * std::size_t(rowBytes) - std::size_t(padding), GuardPattern,
                            std::size_t(padding));
        };
        if (padding == 0) return;
        if (!split || !*split) {
            fence(0, height);
            return;
        }
        try {
            (*split)(height, fence);
        } catch (...) {
            std::free(allocation); // no destructor runs for a constructor that throws
            throw;
        }
    }
    ~Storage() { std::free(allocation); }
    // A copied Storage would free the same allocation twice, and its hostData would name the wrong
    // object.
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
};

std::size_t pixelSize(Depth depth) {
    switch (depth) {
    case Depth::Bits8: return sizeof(Pixel8);
    case Depth::Bits16: return sizeof(Pixel16);
    case Depth::Float: return sizeof(PixelFloat);
    }
    return sizeof(Pixel8);
}

PixelFormat pixelFormatOf(Depth depth) {
    switch (depth) {
    case Depth::Bits8: return FormatArgb8;
    case Depth::Bits16: return FormatArgb16;
    case Depth::Float: return FormatArgbFloat;
    }
    return FormatUnknown;
}

const char* depthName(Depth depth) {
    switch (depth) {
    case Depth::Bits8: return "8-bit";
    case Depth::Bits16: return "16-bit";
    case Depth::Float: return "float";
    }
    return "?";
}

// An empty image still owns a Storage with both guards, so that the accessors need no null test.
Image::Image() : Image(0, 0, Depth::Bits8) {}

Image::Image(int32_t width, int32_t height, Depth depth, int32_t originX, int32_t originY,
             int32_t rowPadding)
    : storage_(std::make_unique<Storage>(width, height, depth, originX, originY, rowPadding)) {}

Image::Image(int32_t width, int32_t height, Depth depth, int32_t originX, int32_t originY, int32_t rowPadding,
             const RowSplitter& split)
    : storage_(std::make_unique<Storage>(width, height, depth, originX, originY, rowPadding, &split)) {}

Image::Image(const Image& other)
    : storage_(std::make_unique<Storage>(other.width(), other.height(), other.depth(),
                                         other.originX(), other.originY(),
                                         other.storage_->rowPadding)) {
    // Guards and padding are copied with the pixels, so a damaged guard shows in the copy too.
    std::memcpy(storage_->block, other.storage_->block, other.storage_->bytes + 2 * GuardBytes);
    // The constructor made the extent the full image; one set by setExtent has to be carried over.
    storage_->world.extentRect = other.storage_->world.extentRect;
}

Image& Image::operator=(const Image& other) {
    // The copy is built before the old storage is dropped: if the allocation throws, this image is
    // unchanged. On success, World pointers taken from it earlier are no longer valid.
    if (this != &other) *this = Image(other);
    return *this;
}

// Defaulted after Storage is defined, since destroying the owned object needs the complete type. A
// moved-from Image has no Storage and may only be assigned to or destroyed.
Image::Image(Image&& other) noexcept = default;
Image& Image::operator=(Image&& other) noexcept = default;
Image::~Image() = default;

World* Image::world() noexcept { return &storage_->world; }
const World* Image::world() const noexcept { return &storage_->world; }
Depth Image::depth() const noexcept { return storage_->depth; }
int32_t Image::width() const noexcept { return storage_->world.width; }
int32_t Image::height() const noexcept { return storage_->world.height; }
int32_t Image::originX() const noexcept { return storage_->world.originX; }
int32_t Image::originY() const noexcept { return storage_->world.originY; }
int32_t Image::rowBytes() const noexcept { return storage_->world.rowBytes; }

Rect Image::bounds() const noexcept {
    const World& w = storage_->world;
    return Rect{w.originX, w.originY, w.originX + w.width, w.originY + w.height};
}

void Image::setOrigin(int32_t originX, int32_t originY) noexcept {
    storage_->world.originX = originX;
    storage_->world.originY = originY;
}

void Image::setExtent(const Rect& extent) noexcept { storage_->world.extentRect = extent; }

// Counts rows from the top of the buffer, not from originY, and does not check y. Widening y first
// keeps the offset in a large image from overflowing 32 bits.
void* Image::rowData(int32_t y) noexcept {
    return static_cast<unsigned char*>(storage_->world.data) +
           std::ptrdiff_t(y) * storage_->world.rowBytes;
}

const void* Image::rowData(int32_t y) const noexcept {
    return static_cast<const unsigned char*>(storage_->world.data) +
           std::ptrdiff_t(y) * storage_->world.rowBytes;
}

double Image::channel(int32_t x, int32_t y, int c) const noexcept {
    const std::size_t k = std::size_t(c & 3);
    switch (depth()) {
    case Depth::Bits8: return double(channelsOf(at<Pixel8>(x, y))[k]);
    case Depth::Bits16: return double(channelsOf(at<Pixel16>(x, y))[k]);
    case Depth::Float: return double(channelsOf(at<PixelFloat>(x, y))[k]);
    }
    return 0.0;
}

void Image::setChannel(int32_t x, int32_t y, int c, double value) noexcept {
    const std::size_t k = std::size_t(c & 3);
    // Rewrites the whole pixel with one channel changed, so two threads must not set different
    // channels of the same pixel at once.
    auto set = [&](auto& pixel, auto v) {
        auto ch = channelsOf(pixel);
        ch[k] = v;
        pixel = pixelOf<std::remove_reference_t<decltype(pixel)>>(ch);
    };
    switch (depth()) {
    // Rounded to the nearest step, halves away from zero, then limited: 127.5 becomes 128 and 300
    // becomes 255. Float values are stored without either.
    case Depth::Bits8: set(at<Pixel8>(x, y), uint8_t(std::clamp(std::round(value), 0.0, 255.0))); break;
    case Depth::Bits16:
        set(at<Pixel16>(x, y), uint16_t(std::clamp(std::round(value), 0.0, 65535.0)));
        break;
    case Depth::Float: set(at<PixelFloat>(x, y), float(value)); break;
    }
}

bool Image::guardsIntact() const noexcept {
    const Storage& s = *storage_;
    auto intact = [](const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] != GuardPattern) return false;
        return true;
    };
    if (!intact(s.block, GuardBytes) || !intact(s.block + GuardBytes + s.bytes, GuardBytes))
        return false;
    const auto* data = static_cast<const unsigned char*>(s.world.data);
    for (int32_t y = 0; y < s.world.height; ++y) {
        const unsigned char* rowEnd = data + std::size_t(y + 1) * std::size_t(s.world.rowBytes);
        if (!intact(rowEnd - s.rowPadding, std::size_t(s.rowPadding))) return false;
    }
    return true;
}

// Compares bytes, not values: in float images 0.0 and -0.0 count as different. Origin, extent and
// padding play no part.
bool Image::samePixels(const Image& other) const noexcept {
    if (width() != other.width() || height() != other.height() || depth() != other.depth())
        return false;
    const std::size_t n = std::size_t(width()) * pixelSize(depth());
    for (int32_t y = 0; y < height(); ++y)
        if (std::memcmp(rowData(y), other.rowData(y), n) != 0) return false;
    return true;
}

// Finds the depth through hostData, since the flags set only 16-bit apart. The answer is empty for
// a null World, one without hostData, or a copy whose buffer or shape was changed.
std::optional<Depth> Image::depthOf(const World* world) noexcept {
    if (!world || !world->hostData) return std::nullopt;
    const auto* s = static_cast<const Storage*>(world->hostData);
    // The magic is read only through a pointer the host itself stored.
    if (s->magic != StorageMagic) return std::nullopt;
    const World& own = s->world;
    // A copy of the record (parameter 0 holds one) counts while it describes the
    // same buffer.
    if (world != &own && (world->data != own.data || world->width != own.width ||
                          world->height != own.height || world->rowBytes != own.rowBytes))
        return std::nullopt;
    return s->depth;
}

namespace {

double toUnit(double v, Depth from) {
    switch (from) {
    case Depth::Bits8: return v / 255.0;
    case Depth::Bits16: return v / 65535.0;
    case Depth::Float: return v;
    }
    return v;
}

} // namespace

Image convertDepth(const Image& image, Depth depth) {
    Image out(image.width(), image.height(), depth, image.originX(), image.originY());
    out.setExtent(image.world()->extentRect);
    const Depth from = image.depth();
    for (int32_t y = 0; y < image.height(); ++y)
        for (int32_t x = 0; x < image.width(); ++x)
            for (int c = 0; c < 4; ++c) {
                const double v = image.channel(x, y, c);
                // Equal depths skip the scaling. From 8 to 16 bits the factor 257 is exact, as 255
                // * 257 = 65535: 128 becomes 32896, and 32896 / 65535 * 255 gives 128 again. A
                // float of 1.5 becomes 382.5 for 8 bits, which setChannel limits to 255.
                double r;
                if (from == depth) r = v;
                else if (from == Depth::Bits8 && depth == Depth::Bits16) r = v * 257.0;
                else if (depth == Depth::Bits8) r = toUnit(v, from) * 255.0;
                else if (depth == Depth::Bits16) r = toUnit(v, from) * 65535.0;
                else r = toUnit(v, from);
                out.setChannel(x, y, c, r);
            }
    return out;
}

namespace {

// The box filter over one pixel type, reading rows directly; the sums are
// formed in the same order as through channel(), so the pixels are the same.
template <class P>
void boxFilter(const Image& image, Image& out, int32_t factorX, int32_t factorY, int32_t rowBegin, int32_t rowEnd) {
    for (int32_t y = rowBegin; y < rowEnd; ++y)
        for (int32_t x = 0; x < out.width(); ++x) {
            // The last box of a row or column is cut at the image edge: with width 10 and factor
            // 4, output column 2 covers only columns 8 and 9.
            const int32_t x0 = x * factorX, x1 = std::min(image.width(), x0 + factorX);
            const int32_t y0 = y * factorY, y1 = std::min(image.height(), y0 + factorY);
            double sum[4] = {0, 0, 0, 0};
            for (int32_t sy = y0; sy < y1; ++sy) {
                const P* row = image.row<P>(sy);
                for (int32_t sx = x0; sx < x1; ++sx) {
                    const auto ch = channelsOf(row[sx]);
                    for (int c = 0; c < 4; ++c) sum[c] += double(ch[std::size_t(c)]);
                }
            }
            // Counts the pixels really summed, so that a cut box is not darkened. It is at least
            // 1, because the output size is rounded up only for leftover pixels.
            const double n = double(x1 - x0) * double(y1 - y0);
            for (int c = 0; c < 4; ++c) out.setChannel(x, y, c, sum[c] / n);
        }
}

} // namespace

Image downsample(const Image& image, int32_t factorX, int32_t factorY) {
    return downsample(image, factorX, factorY, [](int32_t rows, const std::function<void(int32_t, int32_t)>& fill) {
        fill(0, rows);
    });
}

// The splitter has to cover rows 0 to h - 1 and return only when all are filled, since the fill
// function refers to locals of this call.
Image downsample(const Image& image, int32_t factorX, int32_t factorY, const RowSplitter& split) {
    if (factorX < 1 || factorY < 1) throw std::invalid_argument("downsample factors must be >= 1");
    if (factorX == 1 && factorY == 1) return image;
    // Rounds toward minus infinity, where plain division rounds toward zero: -5 by 4 gives -2, not
    // -1.
    auto floorDiv = [](int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    const int32_t w = (image.width() + factorX - 1) / factorX;
    const int32_t h = (image.height() + factorY - 1) / factorY;
    Image out(w, h, image.depth(), floorDiv(image.originX(), factorX),
              floorDiv(image.originY(), factorY));
    // Each output row reads only its own box rows: any split gives the same pixels.
    split(h, [&](int32_t rowBegin, int32_t rowEnd) {
        switch (image.depth()) {
        case Depth::Bits8: boxFilter<Pixel8>(image, out, factorX, factorY, rowBegin, rowEnd); break;
        case Depth::Bits16: boxFilter<Pixel16>(image, out, factorX, factorY, rowBegin, rowEnd); break;
        case Depth::Float: boxFilter<PixelFloat>(image, out, factorX, factorY, rowBegin, rowEnd); break;
        }
    });
    return out;
}

} // namespace simhost
