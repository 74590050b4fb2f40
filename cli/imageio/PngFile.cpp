#include "imageio/DirectCodec.h"
#include "imageio/FileRows.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vresk {

namespace {

// What of the source goes out with its pixels.
struct PngSource final : DirectSource {
    PngSource() : DirectSource(pngFileCodec) {}
    // Whole chunks to copy, all put before the pixels: text and time may be on
    // either side, and some readers look only before.
    std::string chunks;
    bool alpha = false;
    bool physical = false; // a pHYs chunk: pixels per unit across and down
    uint32_t perUnitX = 0, perUnitY = 0;
    uint8_t unit = 0;
};

constexpr std::array<unsigned char, 8> Signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Rows compressed apart at least: fewer would cost more in ratio (each part
// starts without a dictionary) than the threads gain.
constexpr int32_t MinPartRows = 32;
// zlib's level 1, as the image module writes PNG (its reasons in its own code).
constexpr int CompressionLevel = 1;
constexpr unsigned char FilterUp = 2;
// Pixel data goes out in chunks of at most this.
constexpr size_t IdatBytes = size_t{1} << 20;

std::atomic<unsigned> threadCount{1};

uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xff));
}

void putChunk(std::string& file, const char* type, const void* data, size_t size) {
    put32(file, uint32_t(size));
    const size_t start = file.size();
    file.append(type, 4);
    file.append(static_cast<const char*>(data), size);
    put32(file, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(file.data() + start), uInt(size + 4))));
}

struct Layout {
    uint32_t width = 0, height = 0;
    int depth = 0;  // bits a sample
    bool alpha = false;
    PngSource source;
};

// Chunks whose meaning this code keeps as it copies them; an unknown one is
// copied only when it says it may be (the PNG rule for editors that change
// the pixels). What the image module handles with care (palettes,
// transparency, significant bits, Exif orientation, ICC profiles it checks
// against the channels, animation, signatures) sends the file there.
bool refused(const std::string& type) {
    static const std::array<const char*, 11> refusedTypes = {"PLTE", "tRNS", "sBIT", "hIST", "sPLT", "eXIf",
                                                             "iCCP", "acTL", "fcTL", "fdAT", "dSIG"};
    return std::any_of(refusedTypes.begin(), refusedTypes.end(), [&](const char* t) { return type == t; });
}
bool copied(const std::string& type) {
    static const std::array<const char*, 10> known = {"gAMA", "cHRM", "sRGB", "cICP", "mDCv",
                                                      "cLLi", "bKGD", "tIME", "tEXt", "zTXt"};
    if (std::any_of(known.begin(), known.end(), [&](const char* t) { return type == t; })) return true;
    return type == "iTXt" || std::islower(static_cast<unsigned char>(type[3]));
}

// The file's chunks, or false where the module must read it.
bool parse(const FileBytes& b, Layout& out) {
    if (b.size() < Signature.size() || !std::equal(Signature.begin(), Signature.end(), b.begin())) return false;
    bool header = false, pixels = false, afterPixels = false;
    for (size_t i = Signature.size(); i + 12 <= b.size();) {
        const uint32_t length = be32(&b[i]);
        if (length > b.size() - i - 12) return false;
        const std::string type(reinterpret_cast<const char*>(&b[i + 4]), 4);
        const unsigned char* data = &b[i + 8];
        const size_t whole = 12 + size_t(length);
        if (type == "IHDR") {
            if (header || length != 13) return false;
            header = true;
            out.width = be32(data);
            out.height = be32(data + 4);
            out.depth = data[8];
            const int colour = data[9];
            if ((out.depth != 8 && out.depth != 16) || (colour != 2 && colour != 6) || data[10] != 0 || data[11] != 0 ||
                data[12] != 0)
                return false;
            out.alpha = colour == 6;
        } else if (type == "IDAT") {
            if (!header || afterPixels) return false;
            pixels = true;
        } else if (type == "IEND") {
            return header && pixels;
        } else {
            if (pixels) afterPixels = true;
            if (!header || refused(type) || std::isupper(static_cast<unsigned char>(type[0]))) return false;
            if (type == "pHYs") {
                if (length != 9) return false;
                out.source.physical = true;
                out.source.perUnitX = be32(data);
                out.source.perUnitY = be32(data + 4);
                out.source.unit = data[8];
            } else if (type == "oFFs") {
                // Written again from the image's origin; one away from 0 is the module's to place.
                if (length != 9 || be32(data) != 0 || be32(data + 4) != 0) return false;
            } else if (copied(type)) {
                out.source.chunks.append(reinterpret_cast<const char*>(&b[i]), whole);
            }
        }
        i += whole;
    }
    return false; // no IEND
}

class PngReader final : public ReaderBackend {
public:
    PngReader(std::filesystem::path file, FileBytes bytes, Layout layout, ImageHeader header)
        : path_(std::move(file)), bytes_(std::move(bytes)), layout_(std::move(layout)), header_(std::move(header)) {}
    const ImageHeader& header() const override { return header_; }
    void readInto(void* first, ptrdiff_t rowBytes) override {
        if (layout_.depth == 8) decode<uint8_t, Pixel8>(static_cast<unsigned char*>(first), rowBytes);
        else decode<uint16_t, Pixel16>(static_cast<unsigned char*>(first), rowBytes);
    }

private:
    std::filesystem::path path_;
    FileBytes bytes_;
    Layout layout_;
    ImageHeader header_;

    template <class T, class P> void decode(unsigned char* first, ptrdiff_t rowBytes);
};

struct SpngContext {
    spng_ctx* ctx = spng_ctx_new(0);
    ~SpngContext() {
        if (ctx) spng_ctx_free(ctx);
    }
    SpngContext() = default;
    SpngContext(const SpngContext&) = delete;
    SpngContext& operator=(const SpngContext&) = delete;
};

template <class T, class P> void PngReader::decode(unsigned char* first, ptrdiff_t rowBytes) {
    const int channels = layout_.alpha ? 4 : 3;
    const size_t width = layout_.width;
    const size_t rowLength = width * size_t(channels) * sizeof(T);
    SpngContext c;
    auto check = [&](int r) {
        if (r != 0 && r != SPNG_EOI) throw ImageError(filePrefix(path_) + "is damaged: " + spng_strerror(r));
        return r;
    };
    if (!c.ctx) throw ImageError(filePrefix(path_) + "cannot be read: out of memory");
    check(spng_set_png_buffer(c.ctx, bytes_.data(), bytes_.size()));
    check(spng_set_image_limits(c.ctx, layout_.width, layout_.height));
    check(spng_decode_image(c.ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE));
    std::vector<unsigned char> row(rowLength);
    std::vector<T> values(width * size_t(channels));
    const std::array<int, 4> at = {0, 1, 2, layout_.alpha ? 3 : -1};
    for (uint32_t y = 0; y < layout_.height; ++y) {
        const int r = check(spng_decode_row(c.ctx, row.data(), row.size()));
        if (r == SPNG_EOI && y + 1 < layout_.height)
            throw ImageError(filePrefix(path_) + "is damaged: it ends before its last row");
        std::memcpy(values.data(), row.data(), row.size()); // the library's own format is host-endian
        assembleRow(values.data(), channels, at, false, layout_.alpha,
                    reinterpret_cast<P*>(first + ptrdiff_t(y) * rowBytes), int32_t(width));
    }
}

// The image as the file's rows, without their filter bytes: straight alpha
// with our rounding (as the module writes), 16 bits big-endian.
std::vector<unsigned char> fileRows(const Image& image, bool alpha, bool sixteen) {
    const size_t count = size_t(image.width()) * size_t(image.height());
    const size_t channels = alpha ? 4 : 3;
    std::vector<unsigned char> out(count * channels * (sixteen ? 2 : 1));
    if (alpha) {
        const StraightRows rows = straightRows(image);
        if (!sixteen) {
            std::memcpy(out.data(), rows.rgba8.data(), out.size());
        } else {
            for (size_t i = 0; i < rows.rgba16.size(); ++i) {
                out[2 * i] = static_cast<unsigned char>(rows.rgba16[i] >> 8);
                out[2 * i + 1] = static_cast<unsigned char>(rows.rgba16[i] & 0xff);
            }
        }
        return out;
    }
    // Opaque: premultiplied and straight are the same.
    image.visit([&](const auto* pixels) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(pixels)>>;
        unsigned char* o = out.data();
        for (size_t i = 0; i < count; ++i) {
            const P& p = pixels[i];
            for (const auto v : {p.red, p.green, p.blue}) {
                uint32_t value;
                if constexpr (std::is_same_v<P, Pixel8>) value = v;
                else if constexpr (std::is_same_v<P, Pixel16>) value = v;
                else value = floatTo16(v);
                if (sixteen) {
                    *o++ = static_cast<unsigned char>(value >> 8);
                    *o++ = static_cast<unsigned char>(value & 0xff);
                } else {
                    *o++ = static_cast<unsigned char>(value);
                }
            }
        }
    });
    return out;
}

// The rows filtered ("up") and compressed into one zlib stream, in parts on
// several threads: each part a raw deflate stream flushed to a byte boundary,
// the last one finished, with one header and the parts' checksums combined.
std::string compressRows(const std::vector<unsigned char>& rows, size_t rowLength, int32_t height) {
    const int32_t parts =
        std::clamp<int32_t>(int32_t(threadCount.load()), 1, std::max<int32_t>(1, height / MinPartRows));
    struct Part {
        std::string bytes;
        uLong adler = 0;
        size_t length = 0;
        int error = Z_OK;
    };
    std::vector<Part> done(static_cast<size_t>(parts));
    onThreads(uint32_t(parts), [&](uint32_t n) {
        const int32_t index = int32_t(n);
        Part& part = done[n];
        const int32_t y0 = int32_t(int64_t(height) * index / parts), y1 = int32_t(int64_t(height) * (index + 1) / parts);
        z_stream z{};
        if ((part.error = deflateInit2(&z, CompressionLevel, Z_DEFLATED, -15, 8, Z_FILTERED)) != Z_OK) return;
        std::vector<unsigned char> filtered(rowLength + 1);
        part.adler = adler32(0, nullptr, 0);
        std::vector<unsigned char> buffer(deflateBound(&z, uLong(rowLength + 1)) + 64);
        for (int32_t y = y0; y < y1; ++y) {
            const unsigned char* cur = rows.data() + size_t(y) * rowLength;
            const unsigned char* prior = y > 0 ? cur - rowLength : nullptr;
            filtered[0] = FilterUp;
            for (size_t i = 0; i < rowLength; ++i)
                filtered[i + 1] = static_cast<unsigned char>(cur[i] - (prior ? prior[i] : 0));
            part.adler = adler32(part.adler, filtered.data(), uInt(filtered.size()));
            part.length += filtered.size();
            z.next_in = filtered.data();
            z.avail_in = uInt(filtered.size());
            const bool last = y + 1 == y1;
            const int flush = !last ? Z_NO_FLUSH : index + 1 == parts ? Z_FINISH : Z_SYNC_FLUSH;
            int r = Z_OK;
            do {
                z.next_out = buffer.data();
                z.avail_out = uInt(buffer.size());
                r = deflate(&z, flush);
                if (r == Z_STREAM_ERROR) {
                    part.error = r;
                    deflateEnd(&z);
                    return;
                }
                part.bytes.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
            } while (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
        }
        deflateEnd(&z);
    });

    std::string stream = {char(0x78), char(0x01)}; // deflate, 32K window, fastest
    uLong adler = adler32(0, nullptr, 0);
    for (const Part& part : done) {
        if (part.error != Z_OK) throw std::bad_alloc(); // zlib's one way to fail here
        stream += part.bytes;
        adler = adler32_combine(adler, part.adler, z_off_t(part.length));
    }
    put32(stream, uint32_t(adler));
    return stream;
}

// What was written must be what a reader finds: the whole size on the disk,
// and a file that decodes to its last row with every checksum right.
void verifyWritten(const std::filesystem::path& path, const std::filesystem::path& temp, uint32_t width,
                   uint32_t height, size_t bytes) {
    const auto broken = [&](const std::string& why) { return notWhole(path, why); };
    checkSizeOnDisk(path, temp, bytes);
    const FileBytes back = readWholeFile(temp);
    if (back.size() != bytes) throw broken("it cannot be read back");
    SpngContext c;
    if (!c.ctx) throw std::bad_alloc();
    spng_ihdr ihdr{};
    size_t size = 0;
    int r = spng_set_png_buffer(c.ctx, back.data(), back.size());
    if (r == 0) r = spng_get_ihdr(c.ctx, &ihdr);
    if (r == 0 && (ihdr.width != width || ihdr.height != height))
        throw broken("it reads back as " + std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height));
    if (r == 0) r = spng_decoded_image_size(c.ctx, SPNG_FMT_PNG, &size);
    std::vector<unsigned char> pixels(r == 0 ? size : 0);
    if (r == 0) r = spng_decode_image(c.ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, 0);
    if (r != 0) throw broken(spng_strerror(r));
}

std::unique_ptr<ReaderBackend> openPng(const std::filesystem::path& path, const ReadOptions&) {
    {
        // The first bytes decide before the whole file is read.
        std::ifstream in(path, std::ios::binary);
        std::array<unsigned char, Signature.size()> first{};
        if (!in.read(reinterpret_cast<char*>(first.data()), first.size()) || first != Signature) return nullptr;
    }
    FileBytes bytes = readWholeFile(path);
    Layout layout;
    if (!parse(bytes, layout) || !checkImageSize(layout.width, layout.height).empty()) return nullptr;
    ImageHeader header;
    header.width = int32_t(layout.width);
    header.height = int32_t(layout.height);
    header.frame = {0, 0, header.width, header.height};
    header.depth = layout.depth == 8 ? Depth::Bits8 : Depth::Bits16;
    header.decodeBytes = bytes.size() + 2 * size_t(layout.width) * 8;
    header.info.format = "png";
    header.info.pixelType = layout.depth == 8 ? "uint8" : "uint16";
    const PngSource& s = layout.source;
    if (s.physical && s.perUnitX > 0 && s.perUnitY > 0)
        header.info.pixelAspect = filePixelAspect(double(s.perUnitY) / double(s.perUnitX));
    layout.source.alpha = layout.alpha;
    header.info.direct = std::make_shared<const PngSource>(layout.source);
    return std::make_unique<PngReader>(path, std::move(bytes), std::move(layout), std::move(header));
}

std::vector<std::string> writePng(const std::filesystem::path& path, const std::filesystem::path& temp,
                                  const Image& image, const WriteOptions& options) {
    const ImageInfo& info = *options.source;
    const auto& source = static_cast<const PngSource&>(*info.direct);
    std::vector<std::string> warnings;
    bool alpha = source.alpha;
    if (!alpha && !opaqueInFile(image)) {
        alpha = true;
        warnings.push_back(madeTransparent(path));
    }
    const bool sixteen = image.depth() != Depth::Bits8;
    const size_t rowLength = size_t(image.width()) * (alpha ? 4 : 3) * (sixteen ? 2 : 1);
    const std::string pixels = compressRows(fileRows(image, alpha, sixteen), rowLength, image.height());

    std::string file(reinterpret_cast<const char*>(Signature.data()), Signature.size());
    std::string ihdr;
    put32(ihdr, uint32_t(image.width()));
    put32(ihdr, uint32_t(image.height()));
    ihdr += {char(sixteen ? 16 : 8), char(alpha ? 6 : 2), 0, 0, 0};
    putChunk(file, "IHDR", ihdr.data(), ihdr.size());
    file += source.chunks;
    // Where the pixels start, as the module writes it (a negative origin of an
    // extended canvas included), and the pixel aspect: down over across.
    std::string offsets;
    put32(offsets, uint32_t(image.originX));
    put32(offsets, uint32_t(image.originY));
    offsets.push_back(0); // pixels
    putChunk(file, "oFFs", offsets.data(), offsets.size());
    const double aspect = options.pixelAspect;
    if (source.physical || aspect != 1.0) {
        const bool same = source.physical && std::fabs(aspect - info.pixelAspect) < 1e-9;
        const uint32_t across = source.physical && source.perUnitX > 0 ? source.perUnitX : 100;
        std::string phys;
        put32(phys, across);
        put32(phys, same ? source.perUnitY : uint32_t(std::lround(double(across) * aspect)));
        phys.push_back(char(source.physical ? source.unit : 0));
        putChunk(file, "pHYs", phys.data(), phys.size());
    }
    for (size_t at = 0; at < pixels.size(); at += IdatBytes)
        putChunk(file, "IDAT", pixels.data() + at, std::min(IdatBytes, pixels.size() - at));
    putChunk(file, "IEND", nullptr, 0);

    // Every write through our own descriptor, checked.
    const int fd = ::open(temp.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw notWritten(path, errno);
    int error = writeAt(fd, file.data(), file.size(), 0);
    if (::close(fd) != 0 && !error) error = errno;
    if (error) throw notWritten(path, error);
    verifyWritten(path, temp, uint32_t(image.width()), uint32_t(image.height()), file.size());
    return warnings;
}

} // namespace

const DirectCodec pngFileCodec{"png", {".png", nullptr}, openPng, writePng,
                               [](unsigned threads) { threadCount = threads; }};

} // namespace vresk
