// PNG written on zlib as the OpenImageIO codec writes it, and the zlib
// stream the EXR writer's zip blocks are made of.
#include "imageio/FileRows.h"
#include "imageio/ImageFile.h"
#include "imageio/portable/Portable.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace vresk::portable {

namespace {

// As the OpenImageIO codec writes PNG: zlib level 1, the up filter on every row.
constexpr int PngCompressionLevel = 1;

void putBig32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

void pngChunk(std::string& out, const char* type, const std::string& data) {
    putBig32(out, static_cast<uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    putBig32(out, static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

} // namespace

std::string deflate(const std::vector<unsigned char>& raw, int level, const std::filesystem::path& shown) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
        throw ImageError(filePrefix(shown) + "cannot be written: the compressor failed");
    out.resize(size);
    return out;
}

namespace {

// A value of each picked channel (indices into R, G, B, A), 8 bits from
// 8-bit pixels and 16 otherwise, as the OpenImageIO codec hands them to its
// PNG writer: straight where alpha is written, the premultiplied values where
// it is not (the picture is opaque, or over black).
struct PngValues {
    bool sixteen = false;
    std::vector<uint16_t> values;
};

PngValues pngValues(const Image& image, const std::vector<int>& picks) {
    const size_t count = size_t(image.width()) * size_t(image.height()), n = picks.size();
    PngValues v;
    v.values.resize(count * n);
    if (std::find(picks.begin(), picks.end(), 3) != picks.end()) {
        const StraightRows s = straightRows(image);
        v.sixteen = s.sixteen;
        for (size_t i = 0; i < count; ++i)
            for (size_t c = 0; c < n; ++c)
                v.values[i * n + c] = s.sixteen ? s.rgba16[i * 4 + size_t(picks[c])] : s.rgba8[i * 4 + size_t(picks[c])];
        return v;
    }
    const Image converted = image.depth() == Depth::Float ? convertDepth(image, Depth::Bits16) : Image();
    const Image& source = image.depth() == Depth::Float ? converted : image;
    v.sixteen = source.depth() == Depth::Bits16;
    source.visit([&](const auto* first) {
        for (size_t i = 0; i < count; ++i)
            for (size_t c = 0; c < n; ++c)
                v.values[i * n + c] = picks[c] == 0 ? first[i].red : picks[c] == 1 ? first[i].green : first[i].blue;
    });
    return v;
}

} // namespace

// The picked channels (grey, grey and alpha, RGB or RGBA), as the OpenImageIO
// codec writes them; pixel aspect and offset in pHYs and oFFs.
std::string encodePng(const Image& image, const std::vector<int>& picks, double aspect,
                      const std::filesystem::path& shown) {
    const PngValues v = pngValues(image, picks);
    const size_t w = size_t(image.width()), h = size_t(image.height()), n = picks.size();
    const size_t rowBytes = w * n * (v.sixteen ? 2 : 1);
    std::vector<unsigned char> raw(h * (rowBytes + 1));
    std::vector<unsigned char> prior(rowBytes, 0), line(rowBytes);
    for (size_t y = 0; y < h; ++y) {
        const uint16_t* in = v.values.data() + y * w * n;
        for (size_t i = 0; i < w * n; ++i) {
            if (v.sixteen) {
                line[2 * i] = static_cast<unsigned char>(in[i] >> 8);
                line[2 * i + 1] = static_cast<unsigned char>(in[i] & 0xFF);
            } else {
                line[i] = static_cast<unsigned char>(in[i]);
            }
        }
        unsigned char* out = raw.data() + y * (rowBytes + 1);
        out[0] = 2; // up
        for (size_t i = 0; i < rowBytes; ++i) out[1 + i] = static_cast<unsigned char>(line[i] - prior[i]);
        prior.swap(line);
    }
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    putBig32(ihdr, static_cast<uint32_t>(w));
    putBig32(ihdr, static_cast<uint32_t>(h));
    ihdr += static_cast<char>(v.sixteen ? 16 : 8);
    constexpr char ColourType[] = {0, 0, 4, 2, 6}; // by channels: grey, grey+alpha, RGB, RGBA
    ihdr += ColourType[n];
    ihdr += std::string(3, '\0');
    pngChunk(png, "IHDR", ihdr);
    if (aspect != 1.0) {
        std::string phys;
        putBig32(phys, 1000000);
        putBig32(phys, static_cast<uint32_t>(std::lround(1000000.0 * aspect)));
        phys += '\0'; // no unit: the ratio only
        pngChunk(png, "pHYs", phys);
    }
    if (image.originX != 0 || image.originY != 0) {
        std::string offs;
        putBig32(offs, static_cast<uint32_t>(image.originX));
        putBig32(offs, static_cast<uint32_t>(image.originY));
        offs += '\0'; // pixels
        pngChunk(png, "oFFs", offs);
    }
    pngChunk(png, "IDAT", deflate(raw, PngCompressionLevel, shown));
    pngChunk(png, "IEND", {});
    return png;
}

} // namespace vresk::portable
