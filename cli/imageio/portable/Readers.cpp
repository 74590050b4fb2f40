// PNG (stb_image) and JPEG (libjpeg-turbo) read from memory, with the chunks
// and markers beyond the pixels that OpenImageIO would read: what is kept
// (pixel aspect, offset) and what is named as left out.
#include "imageio/ChannelLayers.h"
#include "imageio/FileRows.h"
#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"
#include "imageio/portable/Jpeg.h"
#include "imageio/portable/Portable.h"

#include <stb_image.h>

#include <array>
#include <cstring>
#include <set>
#include <stdexcept>

namespace vresk::portable {

namespace {

// Reads PNG and JPEG files already held in memory into headers and pixel rows. Each reader works
// in two steps: its constructor has the library read the header, checks the size, walks the chunks
// or markers for what the output will lose, and fills an ImageHeader; readInto then decodes into
// the caller's rows and releases the bytes. The header from the first step sizes the caller's
// buffer, so readInto must deliver that size and depth, and it can be run once per reader. A
// failure the library reports becomes an ImageError that starts with the file's prefix.
uint32_t bigEndian32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// What pngExtras found. The defaults stand for a file without usable chunks: square pixels, no
// offset, nothing left out.
struct PngExtras {
    double aspect = 1.0;
    int32_t x = 0, y = 0;
    std::vector<std::string> left;
};

// The chunks OpenImageIO would read beyond the pixels: the pixel aspect and
// offset, which are kept, and what is named as left out.
PngExtras pngExtras(const std::vector<unsigned char>& b) {
    PngExtras e;
    // A set, so that a file with many text chunks is named for them once; it also puts the names
    // in alphabetical order for the warning.
    std::set<std::string> seen;
    // Starts past the 8-byte signature. A chunk is a length, a type and a CRC of 4 bytes each
    // around its data, so a 13-byte IHDR at 8 puts the next chunk at 8 + 13 + 12 = 33. The
    // condition also keeps the subtraction below from wrapping.
    for (size_t at = 8; at + 12 <= b.size();) {
        const uint32_t length = bigEndian32(&b[at]);
        // A length that runs past the file ends the walk without an error; what was found before
        // it is kept, and damage is left for the decoder to report.
        if (length > b.size() - at - 12) break;
        const std::string type(reinterpret_cast<const char*>(&b[at + 4]), 4);
        const unsigned char* data = &b[at + 8];
        if (type == "pHYs" && length == 9) {
            const uint32_t px = bigEndian32(data), py = bigEndian32(data + 4);
            // The chunk holds pixels per unit, so a pixel's width over its height is py / px:
            // 1000000 and 2000000 give 2.0, the inverse of what encodePng writes. A zero density
            // leaves the aspect at 1.0.
            if (px > 0 && py > 0) e.aspect = filePixelAspect(double(py) / double(px));
        } else if (type == "oFFs" && length == 9 && data[8] == 0) {
            // Only offsets in pixels (unit byte 0) get here. They are signed: the cast turns
            // 0xFFFFFFF6 into -10.
            e.x = static_cast<int32_t>(bigEndian32(data));
            e.y = static_cast<int32_t>(bigEndian32(data + 4));
        } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            seen.insert("text");
        } else if (type == "iCCP") {
            seen.insert("ICC profile");
        } else if (type == "gAMA" || type == "cHRM" || type == "sRGB") {
            seen.insert("colour space (" + type + ")");
        } else if (type == "eXIf") {
            seen.insert("Exif");
        } else if (type == "tIME") {
            seen.insert("time");
        } else if (type == "IEND") {
            break;
        }
        at += size_t(length) + 12;
    }
    e.left.assign(seen.begin(), seen.end());
    return e;
}

// Names the metadata segments that stand before the scan data. The walk starts after the two-byte
// start marker and stops at the first byte that is not 0xFF.
std::vector<std::string> jpegLeftOut(const std::vector<unsigned char>& b) {
    std::set<std::string> seen;
    for (size_t at = 2; at + 4 <= b.size() && b[at] == 0xFF;) {
        const unsigned char marker = b[at + 1];
        if (marker == 0xDA || marker == 0xD9) break; // the pixels begin
        // The stated length counts its own two bytes: 00 10 is 16, which leaves 14 bytes of
        // payload and puts the next marker 18 bytes on. Below 2, n becomes 0 instead of wrapping.
        const size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
        const unsigned char* data = &b[at + 4];
        const size_t n = length >= 2 ? length - 2 : 0;
        auto named = [&](const char* id) { return n >= std::strlen(id) && std::memcmp(data, id, std::strlen(id)) == 0; };
        // Exif and XMP share marker 0xE1, so the identifier at the start of the payload tells them
        // apart.
        if (marker == 0xE1 && named("Exif")) seen.insert("Exif");
        else if (marker == 0xE1 && named("http://ns.adobe.com/xap/")) seen.insert("XMP");
        else if (marker == 0xE2 && named("ICC_PROFILE")) seen.insert("ICC profile");
        else if (marker == 0xED) seen.insert("IPTC");
        else if (marker == 0xFE) seen.insert("comment");
        at += 2 + length;
    }
    return {seen.begin(), seen.end()};
}

// What the file holds that the output will not: named once, at read time.
std::shared_ptr<FileAttributes> attributesOf(const std::filesystem::path& path, const std::vector<std::string>& left,
                                             std::vector<std::string>& warnings) {
    // Only `left` is filled here. The constructors add the channel facts to the result before they
    // store it in the header.
    auto attributes = std::make_shared<FileAttributes>();
    attributes->left = left;
    if (!left.empty())
        warnings.push_back(filePrefix(path) + "not carried to the output by this build of vresk: its " + joined(left) +
                           " (it keeps pixels, pixel aspect and placement)");
    return attributes;
}

// Reader on stb_image. The constructor settles depth and channel count, and readInto relies on
// both to choose the decode call and the pixel type.
class StbReader final : public ReaderBackend {
public:
    StbReader(const std::filesystem::path& file, std::vector<unsigned char> bytes)
        : path_(file), bytes_(std::move(bytes)) {
        int w = 0, h = 0, comp = 0;
        const int size = static_cast<int>(bytes_.size());
        if (!stbi_info_from_memory(bytes_.data(), size, &w, &h, &comp))
            throw ImageError(filePrefix(path_) + "is damaged or not an image this build reads: " + reason());
        // Comes before the size is used in any arithmetic or allocation.
        if (std::string why = checkImageSize(w, h); !why.empty()) throw ImageError(filePrefix(path_) + why);
        sixteen_ = stbi_is_16_bit_from_memory(bytes_.data(), size);
        channels_ = comp;
        ImageHeader& hd = header_;
        hd.width = w;
        hd.height = h;
        hd.depth = sixteen_ ? Depth::Bits16 : Depth::Bits8;
        // Size of the decoded buffer, multiplied in 64 bits because the int product could
        // overflow: 1920 x 1080 RGBA at 16 bits is 1920 * 1080 * 4 * 2 = 16588800.
        hd.decodeBytes = uint64_t(w) * uint64_t(h) * uint64_t(comp) * (sixteen_ ? 2 : 1);
        hd.info.format = "png";
        hd.info.pixelType = sixteen_ ? "uint16" : "uint8";
        const PngExtras e = pngExtras(bytes_);
        // Must come before the frame is built: originX + w is int arithmetic, which an unchecked
        // offset near the int32 limit could overflow.
        checkPlacement(path_, e.x, e.y, "pixel offset");
        hd.originX = e.x;
        hd.originY = e.y;
        hd.info.pixelAspect = e.aspect;
        hd.frame = Bounds{hd.originX, hd.originY, hd.originX + w, hd.originY + h};
        auto attributes = attributesOf(path_, e.left, hd.info.warnings);
        // The counts 1 to 4 mean grey, grey and alpha, RGB, and RGBA. readInto draws the same two
        // facts from its own count.
        attributes->grey = comp <= 2;
        attributes->alpha = comp == 2 || comp == 4;
        hd.info.attributes = std::move(attributes);
    }
    const ImageHeader& header() const override { return header_; }

    // `first` must point to Pixel16 rows when the header says Bits16, otherwise to Pixel8 rows.
    // Rows lie rowBytes apart, which may be more than the pixels need.
    void readInto(void* first, ptrdiff_t rowBytes) override {
        int w = 0, h = 0, comp = 0;
        const int size = static_cast<int>(bytes_.size());
        // The final 0 asks for the file's own channel count, so `comp` describes the layout of the
        // returned buffer.
        void* pixels = sixteen_ ? static_cast<void*>(stbi_load_16_from_memory(bytes_.data(), size, &w, &h, &comp, 0))
                                : static_cast<void*>(stbi_load_from_memory(bytes_.data(), size, &w, &h, &comp, 0));
        if (!pixels) throw ImageError(filePrefix(path_) + "is damaged: " + reason());
        // Frees the library's buffer on each way out, including the throw just below.
        struct Free {
            void* p;
            ~Free() { stbi_image_free(p); }
        } release{pixels};
        // The caller's rows were sized from the header, so a picture of another size must not be
        // copied into them.
        if (w != header_.width || h != header_.height || comp != channels_)
            throw ImageError(filePrefix(path_) + "changed while it was read");
        const bool grey = comp <= 2;
        const bool alpha = comp == 2 || comp == 4;
        // For red, green, blue and alpha, the index of the sample to take, with -1 for none. Grey
        // and alpha gives {0, 0, 0, 1}: sample 0 feeds all three colours.
        const std::array<int, 4> at = grey ? std::array{0, 0, 0, alpha ? 1 : -1} : std::array{0, 1, 2, alpha ? 3 : -1};
        auto* rows = static_cast<unsigned char*>(first);
        for (int32_t y = 0; y < h; ++y) {
            if (sixteen_)
                assembleRow(static_cast<const uint16_t*>(pixels) + size_t(y) * size_t(w) * size_t(comp), comp, at, grey,
                            alpha, reinterpret_cast<Pixel16*>(rows + ptrdiff_t(y) * rowBytes), w);
            else
                assembleRow(static_cast<const uint8_t*>(pixels) + size_t(y) * size_t(w) * size_t(comp), comp, at, grey,
                            alpha, reinterpret_cast<Pixel8*>(rows + ptrdiff_t(y) * rowBytes), w);
        }
        // clear() alone would keep the capacity. The header stays usable afterwards, but there is
        // nothing left to decode again.
        bytes_.clear();
        bytes_.shrink_to_fit();
    }

private:
    static std::string reason() {
        // The library's reason can be null, which must not reach std::string.
        const char* why = stbi_failure_reason();
        return why ? why : "no reason given";
    }
    std::filesystem::path path_;
    std::vector<unsigned char> bytes_;
    bool sixteen_ = false;
    int channels_ = 0;
    ImageHeader header_;
};

// Reader on the jpeg functions. It holds two sizes: jpeg_ as stored and header_ as shown, which
// differ when the orientation is a quarter turn.
class JpegReader final : public ReaderBackend {
public:
    JpegReader(const std::filesystem::path& file, std::vector<unsigned char> bytes)
        : path_(file), bytes_(std::move(bytes)) {
        try {
            // The library's error carries no file name, so it is caught and thrown again with the
            // prefix.
            jpeg_ = jpeg::readHeader(bytes_.data(), bytes_.size());
        } catch (const std::runtime_error& e) {
            throw ImageError(filePrefix(path_) + "is damaged or not an image this build reads: " + e.what());
        }
        if (std::string why = checkImageSize(jpeg_.width, jpeg_.height); !why.empty())
            throw ImageError(filePrefix(path_) + why);
        ImageHeader& hd = header_;
        // Given to the render as shown, as the Linux reader does: a turned or
        // mirrored file is put upright, a quarter turn swapping the sides and
        // the pixel aspect.
        const bool across = jpeg_.orientation >= 5;
        // Stored 6000 x 4000 with orientation 6 becomes 4000 x 6000 here.
        hd.width = across ? jpeg_.height : jpeg_.width;
        hd.height = across ? jpeg_.width : jpeg_.height;
        hd.depth = Depth::Bits8;
        hd.decodeBytes = uint64_t(hd.width) * uint64_t(hd.height) * uint64_t(jpeg_.channels);
        // A turned file needs a second full picture in readInto, the `stored` copy, so its bytes
        // are counted too.
        if (jpeg_.orientation > 1) hd.decodeBytes += uint64_t(hd.width) * uint64_t(hd.height) * sizeof(Pixel8);
        hd.info.format = "jpeg";
        hd.info.pixelType = "uint8";
        // A quarter turn makes a pixel twice as wide as high into one half as wide, so 2.0 becomes
        // 0.5.
        hd.info.pixelAspect = filePixelAspect(across ? 1.0 / jpeg_.pixelAspect : jpeg_.pixelAspect);
        hd.frame = Bounds{0, 0, hd.width, hd.height};
        auto attributes = attributesOf(path_, jpegLeftOut(bytes_), hd.info.warnings);
        attributes->subsampling = jpeg_.subsampling;
        attributes->alpha = false;
        attributes->grey = jpeg_.channels == 1;
        attributes->cmyk = jpeg_.cmyk;
        hd.info.attributes = std::move(attributes);
    }
    const ImageHeader& header() const override { return header_; }

    void readInto(void* first, ptrdiff_t rowBytes) override {
        // Sizes here are the stored ones, as decode fills the buffer before any turning.
        const size_t w = size_t(jpeg_.width), stride = size_t(jpeg_.channels);
        std::vector<unsigned char> pixels(w * size_t(jpeg_.height) * stride);
        try {
            jpeg::decode(bytes_.data(), bytes_.size(), jpeg_, pixels.data());
        } catch (const std::runtime_error& e) {
            throw ImageError(filePrefix(path_) + "is damaged: " + e.what());
        }
        const bool grey = stride == 1;
        const std::array<int, 4> at = grey ? std::array{0, 0, 0, -1} : std::array{0, 1, 2, -1};
        auto* rows = static_cast<unsigned char*>(first);
        if (jpeg_.orientation <= 1) {
            for (int32_t y = 0; y < jpeg_.height; ++y)
                assembleRow(pixels.data() + size_t(y) * w * stride, int(stride), at, grey, false,
                            reinterpret_cast<Pixel8*>(rows + ptrdiff_t(y) * rowBytes), jpeg_.width);
        } else {
            PixelStore<Pixel8> stored(w * size_t(jpeg_.height));
            // The decoded rows are tightly packed, so the whole picture can be assembled as a
            // single long row.
            assembleRow(pixels.data(), int(stride), at, grey, false, stored.data(), int32_t(stored.size()));
            for (int32_t dy = 0; dy < header_.height; ++dy) {
                auto* out = reinterpret_cast<Pixel8*>(rows + ptrdiff_t(dy) * rowBytes);
                for (int32_t dx = 0; dx < header_.width; ++dx) {
                    // Goes over the shown pixels and looks up where each was stored, so each
                    // output pixel is written once. The index uses the stored width: with w =
                    // 6000, stored (10, 2) is 2 * 6000 + 10 = 12010.
                    const auto [sx, sy] = storedPixel(jpeg_.orientation, dx, dy, jpeg_.width, jpeg_.height);
                    out[dx] = stored[size_t(sy) * w + size_t(sx)];
                }
            }
        }
        bytes_.clear();
        bytes_.shrink_to_fit();
    }

private:
    std::filesystem::path path_;
    std::vector<unsigned char> bytes_;
    jpeg::Header jpeg_;
    ImageHeader header_;
};

} // namespace

// The reader takes over the bytes. A bad header throws here, damaged pixels only in readInto.
std::unique_ptr<ReaderBackend> openPng(const std::filesystem::path& path, std::vector<unsigned char> bytes) {
    return std::make_unique<StbReader>(path, std::move(bytes));
}

std::unique_ptr<ReaderBackend> openJpeg(const std::filesystem::path& path, std::vector<unsigned char> bytes) {
    return std::make_unique<JpegReader>(path, std::move(bytes));
}

} // namespace vresk::portable
