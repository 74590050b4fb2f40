#include "imageio/FileRows.h"
#include "imageio/oiio/Encode.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>

namespace vresk::oiio {

namespace {

// PNG written for speed: zlib level 1 and one fixed row filter (up) instead of
// level 6 and libpng's adaptive choice per row. On a grainy 4K plate that
// writes about 9 times faster for 12% more bytes; on flat graphics 4 times
// faster for 2.5 times the (small) size. The average filter was as fast on
// grain and 2% smaller there, but twice the size of this on flat colour.
// bench/io.sh reports the sizes beside oiiotool's and convert's.
constexpr int PngCompressionLevel = 1;
constexpr int PngFilterUp = 32;

// Attributes that describe the source's encoding rather than its picture, or
// that are set from the render: not carried to an output as they are (the
// encoding's own are set below where the output keeps them).
bool carried(const std::string& name) {
    static const std::set<std::string> dropped = {
        "compression", "PixelAspectRatio", "openexr:chunkCount", "tiff:RowsPerStrip", "tiff:Compression",
        "tiff:PhotometricInterpretation", "tiff:PlanarConfiguration", "planarconfig", "tiff:subfiletype",
        "tiff:ColorSpace", "oiio:UnassociatedAlpha", "oiio:BitsPerSample", "oiio:subimages", "oiio:subimagename",
        "oiio:ioproxy", "jpeg:subsampling", "png:compressionLevel", "png:filter", "openexr:dwaCompressionLevel",
        "openexr:dwaCompression"};
    if (dropped.count(name)) return false;
    if (name.rfind("ICCProfile:", 0) == 0) return false; // read from the profile, written with it
    if (name.rfind("oiio:", 0) == 0) return name == "oiio:ColorSpace" || name == "oiio:Gamma";
    return true;
}

// The colour space an ICC profile is made for ("RGB ", "GRAY", "CMYK"); empty

// The input's encoding, where the output is of its format: compression and its
// level, tiles, bits per sample, chroma subsampling.
void keepEncoding(ImageSpec& imageSpec, const std::string& format, const WriteOptions& options) {
    const ImageInfo* source = options.source;
    const bool sameFormat = source && source->format == format;
    const FileAttributes* attributes = source ? source->attributes.get() : nullptr;
    if (!options.compression.empty()) {
        imageSpec.attribute("compression", options.compression);
    } else if (sameFormat && !source->compression.empty()) {
        std::string compression = source->compression;
        // The library names the DWA level beside the compression, and writes
        // its default level unless the name carries one.
        if (attributes && (compression == "dwaa" || compression == "dwab"))
            if (const OIIO::ParamValue* level = attributes->list.find_pv("openexr:dwaCompressionLevel"))
                compression += ":" + std::to_string(int(std::lround(level->get_float())));
        imageSpec.attribute("compression", compression);
    }
    if (!sameFormat || !attributes) return;
    if ((format == "openexr" || format == "tiff") && source->tileWidth > 0 && source->tileHeight > 0) {
        imageSpec.tile_width = source->tileWidth;
        imageSpec.tile_height = source->tileHeight;
        imageSpec.tile_depth = 1;
    }
    // 10 and 12 bits a sample (DPX, some TIFFs) are written as read, from the 16 bits held.
    if ((format == "dpx" || format == "tiff") && imageSpec.format == TypeDesc::UINT16 &&
        (attributes->bitsPerSample == 10 || attributes->bitsPerSample == 12))
        imageSpec.attribute("oiio:BitsPerSample", attributes->bitsPerSample);
    if (format == "jpeg")
        if (const OIIO::ParamValue* sub = attributes->list.find_pv("jpeg:subsampling"))
            imageSpec.extra_attribs.add_or_replace(*sub);
}

template <class P>
void reorder(const Image& image, const std::vector<int>& picks, Encoded& out) {
    using T = typename PixelTraits<P>::Channel;
    const size_t count = size_t(image.width()) * size_t(image.height());
    const size_t channels = picks.size();
    out.bytes.resize(count * channels * sizeof(T));
    T* o = reinterpret_cast<T*>(out.bytes.data());
    const P* in = image.data<P>();
    if (picks == std::vector<int>{0, 1, 2, 3}) {
        for (size_t i = 0; i < count; ++i, o += 4) {
            o[0] = in[i].red;
            o[1] = in[i].green;
            o[2] = in[i].blue;
            o[3] = in[i].alpha;
        }
    } else if (picks == std::vector<int>{0, 1, 2}) {
        for (size_t i = 0; i < count; ++i, o += 3) {
            o[0] = in[i].red;
            o[1] = in[i].green;
            o[2] = in[i].blue;
        }
    } else {
        for (size_t i = 0; i < count; ++i, o += channels)
            for (size_t c = 0; c < channels; ++c) {
                const int pick = picks[c];
                o[c] = pick == 0 ? in[i].red : pick == 1 ? in[i].green : pick == 2 ? in[i].blue : in[i].alpha;
            }
    }
}

Encoded encodeStraight(const Image& image) {
    StraightRows rows = straightRows(image);
    Encoded e;
    e.type = rows.sixteen ? TypeDesc::UINT16 : TypeDesc::UINT8;
    e.bytes = std::move(rows.rgba8);
    e.wide = std::move(rows.rgba16);
    return e;
}

// Straight grey and alpha: the straight RGBA's first and last channel.
template <class T> void keepGreyAndAlpha(std::vector<T>& v) {
    const size_t count = v.size() / 4;
    for (size_t i = 0; i < count; ++i) {
        v[2 * i] = v[4 * i];
        v[2 * i + 1] = v[4 * i + 3];
    }
    v.resize(count * 2);
}

} // namespace

TypeDesc fileType(const std::string& format, Depth depth, const WriteOptions& options) {
    const bool sourceHalf = options.source && options.source->pixelType == "half";
    if (format == "openexr") {
        if (options.type == "half") return TypeDesc::HALF;
        if (options.type == "float") return TypeDesc::FLOAT;
        // A file that was not EXR comes out as float: nothing of it is lost.
        return options.source && options.source->format == "openexr" && sourceHalf ? TypeDesc::HALF : TypeDesc::FLOAT;
    }
    if (format == "png") return depth == Depth::Bits8 ? TypeDesc::UINT8 : TypeDesc::UINT16;
    switch (depth) {
    case Depth::Bits8: return TypeDesc::UINT8;
    case Depth::Bits16: return TypeDesc::UINT16;
    case Depth::Float: return sourceHalf ? TypeDesc::HALF : TypeDesc::FLOAT;
    }
    return TypeDesc::FLOAT;
}

std::string profileSpace(const OIIO::ImageSpec& imageSpec) {
    const OIIO::ParamValue* p = imageSpec.find_attribute("ICCProfile");
    if (!p || p->type().basetype != TypeDesc::UINT8 || p->type().numelements() < 20) return {};
    const auto* bytes = static_cast<const char*>(p->data());
    return std::string(bytes + 16, 4);
}

void describeOutput(ImageSpec& imageSpec, const std::string& format, const WriteOptions& options) {
    if (options.source && options.source->attributes)
        for (const OIIO::ParamValue& p : options.source->attributes->list)
            if (carried(p.name().string())) imageSpec.extra_attribs.add_or_replace(p);
    // Resolutions say the pixel aspect too (y over x pixels per unit).
    if (imageSpec.extra_attribs.contains("XResolution")) {
        const float x = imageSpec.get_float_attribute("XResolution", 72.0f);
        imageSpec.attribute("YResolution", static_cast<float>(static_cast<double>(x) * options.pixelAspect));
    }
    if (format == "openexr" || options.pixelAspect != 1.0 ||
        (options.source && options.source->pixelAspect != 1.0))
        imageSpec.attribute("PixelAspectRatio", static_cast<float>(options.pixelAspect));
    keepEncoding(imageSpec, format, options);
    if (format == "png") {
        imageSpec.attribute("png:compressionLevel", PngCompressionLevel);
        imageSpec.attribute("png:filter", PngFilterUp);
    }
}

Encoded encodePixels(const Image& image, const std::vector<int>& picks, bool straight, TypeDesc file) {
    // Integer pixels going to a float file are widened with our own scaling,
    // the one every other depth conversion here uses.
    if (file.is_floating_point() && image.depth() != Depth::Float)
        return encodePixels(convertDepth(image, Depth::Float), picks, straight, file);
    // Straight alpha differs from premultiplied only where there is alpha.
    const bool withAlpha = std::find(picks.begin(), picks.end(), 3) != picks.end();
    if (straight && withAlpha && (picks.size() == 4 || picks.size() == 2)) {
        Encoded e = encodeStraight(image);
        if (picks.size() == 2) {
            if (e.wide.empty()) keepGreyAndAlpha(e.bytes);
            else keepGreyAndAlpha(e.wide);
        }
        return e;
    }
    if (straight && image.depth() == Depth::Float) // PNG holds no float
        return encodePixels(convertDepth(image, Depth::Bits16), picks, straight, file);
    Encoded e;
    e.type = bufferType(image.depth());
    image.visit([&](const auto* first) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(first)>>;
        reorder<P>(image, picks, e);
    });
    return e;
}

} // namespace vresk::oiio
