/*
 * Opens an EXR through OpenEXR's RGBA interface and hands out its header and pixels in the forms
 * the rest of the program uses. The probe, the header reader and the pixel reader share no state:
 * each opens the file afresh. The header must be read before the pixels, because its width and
 * height tell the caller how large a buffer the pixel reader fills. Header attributes pass a
 * filter for layout names, then a chain of converters, and those that no converter takes end up in
 * a warning. OpenEXR's exceptions become false in the probe and ImageError in the two readers.
 */
#include "imageio/ExrLuminance.h"

#include "imageio/ImageFile.h"

#include <ImfBoxAttribute.h>
#include <ImfChromaticitiesAttribute.h>
#include <ImfDoubleAttribute.h>
#include <ImfFloatAttribute.h>
#include <ImfHeader.h>
#include <ImfIntAttribute.h>
#include <ImfKeyCodeAttribute.h>
#include <ImfMatrixAttribute.h>
#include <ImfRationalAttribute.h>
#include <ImfStringAttribute.h>
#include <ImfStringVectorAttribute.h>
#include <ImfTimeCodeAttribute.h>
#include <ImfVecAttribute.h>
#include <ImfMultiPartInputFile.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>

#include <vector>

namespace vresk {

namespace {

std::string compressionName(Imf::Compression c) {
    switch (c) {
    case Imf::NO_COMPRESSION: return "none";
    case Imf::RLE_COMPRESSION: return "rle";
    case Imf::ZIPS_COMPRESSION: return "zips";
    case Imf::ZIP_COMPRESSION: return "zip";
    case Imf::PIZ_COMPRESSION: return "piz";
    case Imf::PXR24_COMPRESSION: return "pxr24";
    case Imf::B44_COMPRESSION: return "b44";
    case Imf::B44A_COMPRESSION: return "b44a";
    case Imf::DWAA_COMPRESSION: return "dwaa";
    case Imf::DWAB_COMPRESSION: return "dwab";
    // A compression outside this list gives an empty name, which the header passes on instead of
    // failing.
    default: return {};
    }
}

using OIIO::TypeDesc;

// OpenImageIO's names for the standard attributes it renames on reading.
std::string libraryName(const std::string& name) {
    if (name == "owner") return "Copyright";
    if (name == "comments") return "ImageDescription";
    if (name == "capDate") return "DateTime";
    if (name == "expTime") return "ExposureTime";
    if (name == "aperture") return "FNumber";
    if (name == "dwaCompressionLevel") return "openexr:dwaCompressionLevel";
    return name;
}

// The layout of the pixels, which the output sets itself.
bool layoutAttribute(const std::string& name) {
    // Without this filter dataWindow would be copied as an ordinary box and would contradict the
    // output's own size, while channels, which no converter takes, would raise a needless warning.
    // The chromaticities are skipped because they travel in a field of their own.
    static const char* const names[] = {"channels", "compression", "dataWindow", "displayWindow", "lineOrder",
                                        "pixelAspectRatio", "chromaticities", "tiles", "type", "name",
                                        "version", "chunkCount"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// The pointer form of the cast gives null for another type instead of throwing, which lets the
// converters below try one type after the other.
template <class A> const A* as(const Imf::Attribute& a) { return dynamic_cast<const A*>(&a); }

// Each of these sets one attribute `n` as a parameter of the library's type
// for it, or gives false for a type not its own.
bool convertScalar(const std::string& n, const Imf::Attribute& a, OIIO::ParamValueList& into) {
    if (auto* v = as<Imf::StringAttribute>(a)) {
        into.attribute(n, v->value());
        return true;
    }
    if (auto* v = as<Imf::IntAttribute>(a)) {
        into.attribute(n, v->value());
        return true;
    }
    if (auto* v = as<Imf::FloatAttribute>(a)) {
        into.attribute(n, v->value());
        return true;
    }
    if (auto* v = as<Imf::DoubleAttribute>(a)) {
        // The value goes in by address with an explicit DOUBLE type, so that it keeps its full
        // precision instead of being narrowed to a float.
        const double d = v->value();
        into.attribute(n, TypeDesc::DOUBLE, &d);
        return true;
    }
    return false;
}

// Vectors, matrices and boxes.
bool convertGeometry(const std::string& n, const Imf::Attribute& a, OIIO::ParamValueList& into) {
    if (auto* v = as<Imf::V2iAttribute>(a)) {
        // The components of an Imath vector lie one after the other, so the address of x serves as
        // the address of the whole array. The other vector types below rely on the same layout.
        into.attribute(n, TypeDesc(TypeDesc::INT, TypeDesc::VEC2), &v->value().x);
        return true;
    }
    if (auto* v = as<Imf::V2fAttribute>(a)) {
        into.attribute(n, TypeDesc(TypeDesc::FLOAT, TypeDesc::VEC2), &v->value().x);
        return true;
    }
    if (auto* v = as<Imf::V3iAttribute>(a)) {
        into.attribute(n, TypeDesc(TypeDesc::INT, TypeDesc::VEC3), &v->value().x);
        return true;
    }
    if (auto* v = as<Imf::V3fAttribute>(a)) {
        into.attribute(n, TypeDesc(TypeDesc::FLOAT, TypeDesc::VEC3, TypeDesc::VECTOR), &v->value().x);
        return true;
    }
    if (auto* v = as<Imf::M33fAttribute>(a)) {
        into.attribute(n, OIIO::TypeMatrix33, v->value().getValue());
        return true;
    }
    if (auto* v = as<Imf::M44fAttribute>(a)) {
        into.attribute(n, OIIO::TypeMatrix44, v->value().getValue());
        return true;
    }
    if (auto* v = as<Imf::Box2iAttribute>(a)) {
        // The corners go in as minimum, then maximum, and the maximum stays inclusive as the file
        // has it: a box over 1920 columns from 0 keeps 1919 here, unlike the frame in
        // readLuminanceChromaHeader, which adds one.
        const int box[4] = {v->value().min.x, v->value().min.y, v->value().max.x, v->value().max.y};
        into.attribute(n, TypeDesc(TypeDesc::INT, TypeDesc::VEC2, TypeDesc::BOX, 2), box);
        return true;
    }
    if (auto* v = as<Imf::Box2fAttribute>(a)) {
        const float box[4] = {v->value().min.x, v->value().min.y, v->value().max.x, v->value().max.y};
        into.attribute(n, TypeDesc(TypeDesc::FLOAT, TypeDesc::VEC2, TypeDesc::BOX, 2), box);
        return true;
    }
    return false;
}

// Ratios, film and time codes, lists of strings.
bool convertCodes(const std::string& n, const Imf::Attribute& a, OIIO::ParamValueList& into) {
    if (auto* v = as<Imf::RationalAttribute>(a)) {
        // OpenEXR's denominator is unsigned, while the library's rational is a pair of signed
        // ints, hence the cast.
        const int r[2] = {v->value().n, static_cast<int>(v->value().d)};
        into.attribute(n, OIIO::TypeRational, r);
        return true;
    }
    if (auto* v = as<Imf::TimeCodeAttribute>(a)) {
        // Both words are copied still packed, so the flags and the user data survive along with
        // the time.
        const unsigned t[2] = {v->value().timeAndFlags(), v->value().userData()};
        into.attribute(n, OIIO::TypeTimeCode, t);
        return true;
    }
    if (auto* v = as<Imf::KeyCodeAttribute>(a)) {
        const Imf::KeyCode& k = v->value();
        const int key[7] = {k.filmMfcCode(), k.filmType(), k.prefix(), k.count(), k.perfOffset(), k.perfsPerFrame(),
                            k.perfsPerCount()};
        into.attribute(n, OIIO::TypeKeyCode, key);
        return true;
    }
    if (auto* v = as<Imf::StringVectorAttribute>(a)) {
        std::vector<OIIO::ustring> strings(v->value().begin(), v->value().end());
        // An empty list is dropped yet reported as handled, so it raises no warning. It must not
        // go further: an array length of 0 means a single value to TypeDesc, which would then be
        // read from an empty vector.
        if (strings.empty()) return true;
        into.attribute(n, TypeDesc(TypeDesc::STRING, int(strings.size())), strings.data());
        return true;
    }
    return false;
}

// One attribute as a parameter of the library's type for it; false for a
// type it has none for.
bool convertAttribute(const std::string& name, const Imf::Attribute& a, OIIO::ParamValueList& into) {
    const std::string n = libraryName(name);
    // The chain stops at the first converter that knows the type, so an attribute is set at most
    // once, already under its library name.
    return convertScalar(n, a, into) || convertGeometry(n, a, into) || convertCodes(n, a, into);
}

} // namespace

bool isLuminanceChromaExr(const std::filesystem::path& path) {
    try {
        Imf::RgbaInputFile file(path.string().c_str());
        // The chroma bit alone decides: a file with only a Y channel is luminance without chroma
        // and gives false.
        return (file.channels() & Imf::WRITE_C) != 0;
    } catch (const std::exception&) {
        // A file that OpenEXR cannot open, whether missing, damaged or of another format, is
        // simply not one of these, so probing needs no error handling by the caller.
        return false;
    }
}

LuminanceChromaHeader readLuminanceChromaHeader(const std::filesystem::path& path) {
    try {
        Imf::RgbaInputFile file(path.string().c_str());
        const Imf::Header& h = file.header();
        const Imath::Box2i data = h.dataWindow(), display = h.displayWindow();
        LuminanceChromaHeader out;
        // OpenEXR windows include their last pixel, hence the added one: columns -10 to 1909 make
        // 1920. The subtraction runs in 64 bits because the two ends can lie further apart than an
        // int32_t holds.
        out.width = static_cast<int32_t>(int64_t{data.max.x} - data.min.x + 1);
        out.height = static_cast<int32_t>(int64_t{data.max.y} - data.min.y + 1);
        out.originX = data.min.x;
        out.originY = data.min.y;
        // The frame excludes its right and bottom edge, so an inclusive display window of 0 to
        // 1919 becomes 0 to 1920.
        out.frame = {display.min.x, display.min.y, display.max.x + 1, display.max.y + 1};
        out.pixelAspect = h.pixelAspectRatio();
        out.compression = compressionName(h.compression());
        // The optional stays empty when the header names no primaries, so callers can tell that
        // apart from primaries that were written out.
        if (Imf::hasChromaticities(h)) {
            const Imf::Chromaticities& c = Imf::chromaticities(h);
            out.chromaticities = std::array<float, 8>{c.red.x, c.red.y, c.green.x, c.green.y,
                                                      c.blue.x, c.blue.y, c.white.x, c.white.y};
        }
        out.alpha = (file.channels() & Imf::WRITE_A) != 0;
        std::vector<std::string> unkept;
        // The conversion happens inside the condition: a layout attribute is skipped first, any
        // other is added to the output's attributes, and just those that fail to convert are noted
        // with their type.
        for (auto a = h.begin(); a != h.end(); ++a)
            if (!layoutAttribute(a.name()) && !convertAttribute(a.name(), a.attribute(), out.attributes))
                unkept.push_back(std::string(a.name()) + " (" + a.attribute().typeName() + ")");
        if (!unkept.empty()) {
            std::string list;
            for (const std::string& u : unkept) list += (list.empty() ? "" : ", ") + u;
            out.warnings.push_back("attributes of types the output cannot hold are left out: " + list);
        }
        // The RGBA interface shows one part, so the number of parts needs a second opening of the
        // file. With three parts the warning speaks of the other 2.
        Imf::MultiPartInputFile parts(path.string().c_str());
        if (parts.parts() > 1)
            out.warnings.push_back("warping its first part only; the other " + std::to_string(parts.parts() - 1) +
                                   " parts are not in the output");
        return out;
    } catch (const std::exception& e) {
        throw ImageError(filePrefix(path) + "is damaged or unreadable: " + e.what());
    }
}

// The caller provides room for width times height pixels. These are written only after the whole
// file has been decoded, so a failed read leaves the buffer untouched.
void readLuminanceChromaPixels(const std::filesystem::path& path, PixelFloat* out) {
    try {
        Imf::RgbaInputFile file(path.string().c_str());
        const Imath::Box2i data = file.dataWindow();
        const size_t width = size_t(int64_t{data.max.x} - data.min.x + 1);
        const size_t height = size_t(int64_t{data.max.y} - data.min.y + 1);
        std::vector<Imf::Rgba> pixels(width * height);
        // OpenEXR addresses pixels by their absolute coordinates, so the base pointer is shifted
        // back until the window's first pixel falls on element 0. For a window starting at (10,
        // 20) and 100 wide, the shift is 10 + 20 * 100 = 2010 pixels.
        file.setFrameBuffer(Imf::ComputeBasePointer(pixels.data(), data), 1, width);
        // Both row numbers are absolute and inclusive, like the window itself.
        file.readPixels(data.min.y, data.max.y);
        // The channels are widened from half to float and reordered, since PixelFloat puts alpha
        // first.
        for (size_t i = 0; i < pixels.size(); ++i)
            out[i] = {pixels[i].a, pixels[i].r, pixels[i].g, pixels[i].b};
    } catch (const std::exception& e) {
        throw ImageError(filePrefix(path) + "is damaged: " + e.what());
    }
}

} // namespace vresk
