// Image files through OpenImageIO. Alpha is read and written unassociated where
// the file stores it so (PNG, some TIFFs) and premultiplied here with the exact
// integer rounding of Image.h, so that a straight-alpha file survives a round
// trip bit for bit; OpenImageIO's own conversion goes through float.
#include "imageio/ExrLuminance.h"
#include "imageio/FileRows.h"
#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/stat.h>

namespace vresk {

struct FileAttributes {
    OIIO::ParamValueList list;
    // How the file stored its pixels, for an output that can store them so too.
    bool alpha = true;  // it has an alpha channel
    bool grey = false;  // luminance alone (Y, or a grey PNG or TIFF)
    bool matte = false; // alpha alone
    bool cmyk = false;  // inks, read as RGB
    bool luminanceChroma = false; // an EXR's Y, RY, BY, read as RGB
    int bitsPerSample = 0;
};

namespace {

using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

// Origins and frame sizes beyond this are refused: coordinates, the distance
// between a frame and its pixels, and the reach of a render around them must
// all stay well inside 32 bits.
constexpr int64_t MaxOffset = int64_t{1} << 29;

// Rows decoded at a time from a scanline file: enough for the library to
// decompress many chunks at once, few enough to stay in cache.
constexpr int32_t StripRows = 128;

// Pipes and devices are read whole before decoding; at most this much.
constexpr size_t MaxStreamBytes = size_t{4} << 30;

// PNG written for speed: zlib level 1 and one fixed row filter (up) instead of
// level 6 and libpng's adaptive choice per row. On a grainy 4K plate that
// writes about 9 times faster for 12% more bytes; on flat graphics 4 times
// faster for 2.5 times the (small) size. The average filter was as fast on
// grain and 2% smaller there, but twice the size of this on flat colour.
// bench/io.sh reports the sizes beside oiiotool's and convert's.
constexpr int PngCompressionLevel = 1;
constexpr int PngFilterUp = 32;

std::string lastError(const std::string& text) {
    std::string e = text.empty() ? OIIO::geterror() : text;
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    for (char& c : e)
        if (c == '\n') c = ' ';
    return e.empty() ? std::string("no reason given") : e;
}

std::string baseName(const std::string& channel) {
    const size_t dot = channel.rfind('.');
    return dot == std::string::npos ? channel : channel.substr(dot + 1);
}
std::string layerName(const std::string& channel) {
    const size_t dot = channel.rfind('.');
    return dot == std::string::npos ? std::string() : channel.substr(0, dot);
}

// Channel indices of one layer's colour and alpha.
struct ChannelPick {
    int r = -1, g = -1, b = -1, a = -1, y = -1;
    bool rgb() const { return r >= 0 && g >= 0 && b >= 0; }
    bool colour() const { return rgb() || y >= 0; }
    bool alphaOnly() const { return !colour() && a >= 0; }
    std::vector<int> used() const {
        std::vector<int> u;
        for (int c : rgb() ? std::array{r, g, b, a} : std::array{y, a, -1, -1})
            if (c >= 0) u.push_back(c);
        return u;
    }
};

ChannelPick pickChannels(const ImageSpec& imageSpec, const std::string& layer) {
    ChannelPick p;
    // Capitals as the format names them; lowercase r, g, b, a, y where a
    // writer used those and the capital is not there too.
    for (const bool exact : {true, false})
        for (int i = 0; i < imageSpec.nchannels; ++i) {
            const std::string& name = imageSpec.channelnames[static_cast<size_t>(i)];
            if (layerName(name) != layer) continue;
            std::string base = baseName(name);
            if (!exact && base.size() == 1) base[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(base[0])));
            auto take = [&](int& slot) {
                if (slot < 0) slot = i;
            };
            if (base == "R") take(p.r);
            else if (base == "G") take(p.g);
            else if (base == "B") take(p.b);
            else if (base == "A") take(p.a);
            else if (base == "Y") take(p.y);
        }
    if (p.a < 0 && layer.empty() && imageSpec.alpha_channel >= 0 && imageSpec.alpha_channel < imageSpec.nchannels &&
        layerName(imageSpec.channelnames[static_cast<size_t>(imageSpec.alpha_channel)]).empty())
        p.a = imageSpec.alpha_channel;
    return p;
}

// The layers of a part that hold colour, in channel order ("" is the unnamed
// one). A part with no colour at all offers its layers of alpha alone (a matte).
std::vector<std::string> colourLayers(const ImageSpec& imageSpec) {
    std::vector<std::string> layers, mattes;
    for (const std::string& name : imageSpec.channelnames) {
        const std::string layer = layerName(name);
        const ChannelPick pick = pickChannels(imageSpec, layer);
        std::vector<std::string>& into = pick.colour() ? layers : mattes;
        if ((pick.colour() || pick.alphaOnly()) && std::find(into.begin(), into.end(), layer) == into.end())
            into.push_back(layer);
    }
    return layers.empty() ? mattes : layers;
}

std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

std::string partLabel(int index, const ImageSpec& imageSpec) {
    const std::string name = imageSpec.get_string_attribute("name");
    return "part " + std::to_string(index) + (name.empty() ? "" : " '" + name + "'");
}

Depth depthOf(const ImageSpec& imageSpec, const ChannelPick& pick) {
    size_t widest = 0;
    bool integer = true;
    for (int c : pick.used()) {
        const TypeDesc t = imageSpec.channelformat(c);
        widest = std::max(widest, t.size());
        integer = integer && !t.is_floating_point() && t.size() <= 2;
    }
    if (!integer) return Depth::Float;
    return widest <= 1 ? Depth::Bits8 : Depth::Bits16;
}

std::string pixelTypeOf(const ImageSpec& imageSpec, const ChannelPick& pick) {
    TypeDesc widest = TypeDesc::UNKNOWN;
    for (int c : pick.used()) {
        const TypeDesc t = imageSpec.channelformat(c);
        if (widest == TypeDesc::UNKNOWN || t.size() > widest.size()) widest = t;
    }
    return widest.c_str();
}

TypeDesc bufferType(Depth depth) {
    switch (depth) {
    case Depth::Bits8: return TypeDesc::UINT8;
    case Depth::Bits16: return TypeDesc::UINT16;
    case Depth::Float: return TypeDesc::FLOAT;
    }
    return TypeDesc::FLOAT;
}

// The nearest simple fraction: files store pixel aspect as a float or as two
// resolutions, so 10/11 arrives as 0.90909 and 1/2 as 2835/5669 pixels a metre.
double tidyAspect(double v) {
    if (!(v > 0.0) || !std::isfinite(v)) return 1.0;
    for (int den = 1; den <= 1000; ++den) {
        const double num = std::round(v * den);
        if (num >= 1.0 && std::fabs(num / den - v) <= 5e-4 * v) return num / den;
    }
    return v;
}

// The format of a stream by its first bytes; pipes have no extension.
std::string formatByMagic(const std::vector<unsigned char>& b) {
    auto starts = [&](std::initializer_list<unsigned char> m) {
        return b.size() >= m.size() && std::equal(m.begin(), m.end(), b.begin());
    };
    if (starts({0x89, 'P', 'N', 'G'})) return "png";
    if (starts({0x76, 0x2F, 0x31, 0x01})) return "openexr";
    if (starts({'I', 'I', 0x2A, 0}) || starts({'M', 'M', 0, 0x2A})) return "tiff";
    if (starts({0xFF, 0xD8, 0xFF})) return "jpeg";
    if (starts({'S', 'D', 'P', 'X'}) || starts({'X', 'P', 'D', 'S'})) return "dpx";
    return {};
}

bool startsWithExrMagic(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char m[4] = {};
    in.read(reinterpret_cast<char*>(m), 4);
    return in.gcount() == 4 && m[0] == 0x76 && m[1] == 0x2F && m[2] == 0x31 && m[3] == 0x01;
}

void checkPlacement(const std::filesystem::path& path, int64_t x, int64_t y, const char* what) {
    if (x < -MaxOffset || x > MaxOffset || y < -MaxOffset || y > MaxOffset)
        throw ImageError(filePrefix(path) + "its " + what + " (" + std::to_string(x) + ", " + std::to_string(y) +
                         ") lies beyond what vresk can place (at most " + std::to_string(MaxOffset) +
                         " from 0 either way)");
}

} // namespace

namespace {

void setLibraryThreads(unsigned threads) {
    // The render's workers already fill the cores between reads and writes;
    // the library gets the same count, not its own pool on top.
    const int n = static_cast<int>(std::max(1u, threads));
    // The library's pool is born on first use with a thread per core, and only
    // then resized; where a thread cannot start (a tight address-space limit) it
    // waits forever. Told the size first, it never starts more than asked for.
    // A size the user set is kept.
    static const bool sized = [n] { return ::setenv("OPENIMAGEIO_THREADS", std::to_string(n).c_str(), 0) == 0; }();
    (void)sized;
    OIIO::attribute("threads", n);
    OIIO::attribute("exr_threads", n);
}

} // namespace

// ------------------------------------------------------------------ reading

namespace {

class OiioReader final : public ReaderBackend {
public:
    OiioReader(const std::filesystem::path& file, const ReadOptions& options) : path(file) { open(options); }
    const ImageHeader& header() const override { return header_; }
    void readInto(void* first, ptrdiff_t rowBytes) override;

private:
    std::filesystem::path path;
    std::vector<unsigned char> bytes; // a pipe's content
    std::unique_ptr<OIIO::Filesystem::IOMemReader> proxy;
    std::unique_ptr<ImageInput> input;
    int part = 0;
    ChannelPick pick;
    ImageSpec imageSpec;
    bool luminanceChroma = false;
    ImageHeader header_;

    void open(const ReadOptions& options);
    void openFile();
    void choosePart(const ReadOptions& options);
    void chooseLayer(const ReadOptions& options);
    void describe();
    void orient(ImageHeader& h, OIIO::ParamValueList& attributes);
    void openLuminanceChroma();
    int orientation = 1; // EXIF's, applied while decoding
    template <class P> void decodeInto(unsigned char* first, ptrdiff_t rowBytes);
    template <class P> void decodeUpright(unsigned char* first, ptrdiff_t rowBytes);
};

void OiioReader::openFile() {
    ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // Read once, decode from memory: a pipe cannot be opened twice.
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ImageError(filePrefix(path) + "cannot be opened: " + std::strerror(errno));
        char chunk[65536];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            bytes.insert(bytes.end(), chunk, chunk + in.gcount());
            if (bytes.size() > MaxStreamBytes)
                throw ImageError(filePrefix(path) + "holds more than " + std::to_string(MaxStreamBytes >> 30) +
                                 " GB; give it as a file");
        }
        if (bytes.empty()) throw ImageError(filePrefix(path) + "is empty");
        const std::string format = formatByMagic(bytes);
        if (format.empty())
            throw ImageError(filePrefix(path) +
                             "is not a PNG, OpenEXR, TIFF, JPEG or DPX stream (other formats are read from files only)");
        proxy = std::make_unique<OIIO::Filesystem::IOMemReader>(bytes.data(), bytes.size());
        // Readers take the proxy from the configuration when they open.
        void* handle = proxy.get();
        config.attribute("oiio:ioproxy", TypeDesc::PTR, &handle);
        input = ImageInput::create(format, false, &config, proxy.get());
        if (!input || !input->supports("ioproxy"))
            throw ImageError(filePrefix(path) + "this image library cannot read " + format + " from a pipe; give it as a file");
        ImageSpec first;
        if (!input->open(path.string(), first, config))
            throw ImageError(filePrefix(path) + "is damaged or not an image this build reads: " +
                             lastError(input->geterror()) +
                             (format == "openexr" ? " (luminance/chroma EXR files are read from files only)" : ""));
        return;
    }
    input = ImageInput::open(path.string(), &config);
    if (!input) {
        const std::string why = lastError({});
        if (startsWithExrMagic(path) && isLuminanceChromaExr(path)) {
            luminanceChroma = true;
            return;
        }
        throw ImageError(filePrefix(path) + "is damaged or not an image this build reads: " + why);
    }
}

void OiioReader::choosePart(const ReadOptions& options) {
    std::vector<ImageSpec> parts;
    for (int i = 0; i < 10000; ++i) {
        ImageSpec s = input->spec(i, 0);
        if (s.format == TypeDesc::UNKNOWN || (i > 0 && !input->seek_subimage(i, 0))) break;
        parts.push_back(std::move(s));
    }
    input->geterror(); // the failed seek past the last part is no error
    if (parts.empty()) throw ImageError(filePrefix(path) + "holds no image");
    std::vector<std::string> labels;
    for (size_t i = 0; i < parts.size(); ++i) labels.push_back(partLabel(static_cast<int>(i), parts[i]));
    part = -1;
    if (!options.part.empty()) {
        for (size_t i = 0; i < parts.size() && part < 0; ++i)
            if (options.part == std::to_string(i) || options.part == parts[i].get_string_attribute("name"))
                part = static_cast<int>(i);
        if (part < 0)
            throw ImageError(filePrefix(path) + "has no part '" + options.part + "' (it has: " + joined(labels) + ")");
    } else {
        for (size_t i = 0; i < parts.size() && part < 0; ++i)
            if (!colourLayers(parts[i]).empty()) part = static_cast<int>(i);
        if (part < 0) part = 0; // refused below, naming its channels
    }
    imageSpec = parts[static_cast<size_t>(part)];
    if (!input->seek_subimage(part, 0))
        throw ImageError(filePrefix(path) + "cannot be read: " + lastError(input->geterror()));
    if (parts.size() > 1) {
        std::vector<std::string> others;
        for (size_t i = 0; i < parts.size(); ++i)
            if (static_cast<int>(i) != part) others.push_back(labels[i]);
        header_.info.warnings.push_back(filePrefix(path) + "warping " + labels[static_cast<size_t>(part)] +
                                       " only; not in the output: " + joined(others) + " (--part chooses)");
    }
}

void OiioReader::chooseLayer(const ReadOptions& options) {
    const std::vector<std::string> layers = colourLayers(imageSpec);
    if (layers.empty())
        throw ImageError(filePrefix(path) + "has no R, G, B, Y or A channels (it has: " +
                         (imageSpec.channelnames.empty() ? std::string("none") : joined(imageSpec.channelnames)) + ")");
    std::string layer = layers.front();
    if (!options.layer.empty()) {
        if (std::find(layers.begin(), layers.end(), options.layer) == layers.end()) {
            std::vector<std::string> named;
            for (const auto& l : layers) named.push_back(l.empty() ? "(unnamed: R, G, B)" : "'" + l + "'");
            throw ImageError(filePrefix(path) + "has no colour layer '" + options.layer + "' (it has: " +
                             joined(named) + ")");
        }
        layer = options.layer;
    }
    pick = pickChannels(imageSpec, layer);
    const std::vector<int> used = pick.used();
    std::vector<std::string> left;
    for (int i = 0; i < imageSpec.nchannels; ++i)
        if (std::find(used.begin(), used.end(), i) == used.end()) left.push_back(imageSpec.channelnames[static_cast<size_t>(i)]);
    if (!left.empty())
        header_.info.warnings.push_back(filePrefix(path) + "warping " +
                                       (layer.empty() ? std::string("its colour channels") : "layer '" + layer + "'") +
                                       " only; channels not in the output: " + joined(left) +
                                       (layers.size() > 1 ? " (--layer chooses another layer)" : ""));
}

void OiioReader::describe() {
    if (imageSpec.deep) throw ImageError(filePrefix(path) + "holds deep data, which vresk does not read");
    if (imageSpec.depth > 1) throw ImageError(filePrefix(path) + "is a volume image, which vresk does not read");
    if (std::string why = checkImageSize(imageSpec.width, imageSpec.height); !why.empty())
        throw ImageError(filePrefix(path) + why);
    checkPlacement(path, imageSpec.x, imageSpec.y, "pixel offset");
    checkPlacement(path, imageSpec.full_x, imageSpec.full_y, "display window's corner");
    checkPlacement(path, imageSpec.full_width, imageSpec.full_height, "display window's size");
    ImageHeader& h = header_;
    h.width = imageSpec.width;
    h.height = imageSpec.height;
    h.originX = imageSpec.x;
    h.originY = imageSpec.y;
    h.frame = imageSpec.full_width > 0 && imageSpec.full_height > 0
                  ? Bounds{imageSpec.full_x, imageSpec.full_y, imageSpec.full_x + imageSpec.full_width, imageSpec.full_y + imageSpec.full_height}
                  : Bounds{imageSpec.x, imageSpec.y, imageSpec.x + imageSpec.width, imageSpec.y + imageSpec.height};
    h.depth = depthOf(imageSpec, pick);
    const std::vector<int> used = pick.used();
    const auto [lo, hi] = std::minmax_element(used.begin(), used.end());
    const uint64_t rows = imageSpec.tile_width > 0 ? uint64_t(imageSpec.height) : uint64_t(std::min(imageSpec.height, StripRows));
    h.decodeBytes = uint64_t(imageSpec.width) * rows * uint64_t(*hi - *lo + 1) * bufferType(h.depth).size();
    h.info.format = input->format_name();
    h.info.pixelType = pixelTypeOf(imageSpec, pick);
    h.info.compression = imageSpec.get_string_attribute("compression");
    h.info.tileWidth = imageSpec.tile_width;
    h.info.tileHeight = imageSpec.tile_height;
    h.info.pixelAspect = tidyAspect(static_cast<double>(imageSpec.get_float_attribute("PixelAspectRatio", 1.0f)));
    auto attributes = std::make_shared<FileAttributes>();
    attributes->list = imageSpec.extra_attribs;
    orient(h, attributes->list);
    attributes->alpha = pick.a >= 0;
    attributes->grey = !pick.rgb() && pick.y >= 0;
    attributes->matte = pick.alphaOnly();
    attributes->cmyk = OIIO::Strutil::iequals(imageSpec.get_string_attribute("tiff:ColorSpace"), "CMYK");
    attributes->bitsPerSample = imageSpec.get_int_attribute("oiio:BitsPerSample", 0);
    h.info.attributes = std::move(attributes);
}

// Pixels are given to the render as the picture is shown: a turned or
// mirrored file (EXIF orientation 2 to 8) is put upright while decoding, and
// says orientation 1 from then on. A quarter turn swaps the sides, and with
// them the pixel aspect and the resolutions.
void OiioReader::orient(ImageHeader& h, OIIO::ParamValueList& attributes) {
    const int o = imageSpec.get_int_attribute("Orientation", 1);
    if (o <= 1 || o > 8) return;
    orientation = o;
    attributes.attribute("Orientation", 1);
    h.decodeBytes += uint64_t(h.width) * uint64_t(h.height) * bufferType(h.depth).size() * 4;
    if (o < 5) return;
    std::swap(h.width, h.height);
    h.frame = {h.originX, h.originY, h.originX + h.width, h.originY + h.height};
    h.info.pixelAspect = 1.0 / h.info.pixelAspect;
    const OIIO::ParamValue* x = attributes.find_pv("XResolution");
    const OIIO::ParamValue* y = attributes.find_pv("YResolution");
    if (x && y) {
        const float xr = x->get_float(), yr = y->get_float();
        attributes.attribute("XResolution", yr);
        attributes.attribute("YResolution", xr);
    }
}

void OiioReader::openLuminanceChroma() {
    const LuminanceChromaHeader lc = readLuminanceChromaHeader(path);
    if (std::string why = checkImageSize(lc.width, lc.height); !why.empty()) throw ImageError(filePrefix(path) + why);
    checkPlacement(path, lc.originX, lc.originY, "pixel offset");
    checkPlacement(path, lc.frame.left, lc.frame.top, "display window's corner");
    ImageHeader& h = header_;
    h.width = lc.width;
    h.height = lc.height;
    h.originX = lc.originX;
    h.originY = lc.originY;
    h.frame = lc.frame;
    h.depth = Depth::Float;
    h.decodeBytes = uint64_t(lc.width) * uint64_t(lc.height) * 24; // the library's half RGBA, then float
    h.info.format = "openexr";
    h.info.pixelType = "half";
    h.info.compression = lc.compression;
    h.info.pixelAspect = tidyAspect(static_cast<double>(lc.pixelAspect));
    auto attributes = std::make_shared<FileAttributes>();
    attributes->list = lc.attributes;
    attributes->alpha = lc.alpha;
    attributes->luminanceChroma = true;
    if (lc.chromaticities)
        attributes->list.attribute("chromaticities", TypeDesc(TypeDesc::FLOAT, 8), lc.chromaticities->data());
    h.info.attributes = std::move(attributes);
    for (const std::string& w : lc.warnings) h.info.warnings.push_back(filePrefix(path) + w);
}

void OiioReader::open(const ReadOptions& options) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw ImageError(filePrefix(path) + "no such file");
    if (std::filesystem::is_directory(status)) throw ImageError(filePrefix(path) + "is a folder");
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, ec) == 0)
        throw ImageError(filePrefix(path) + "is empty");
    openFile();
    if (luminanceChroma) {
        if (!options.part.empty() || !options.layer.empty())
            throw ImageError(filePrefix(path) + "is a luminance/chroma OpenEXR file, which has no parts or layers to choose");
        openLuminanceChroma();
        return;
    }
    choosePart(options);
    chooseLayer(options);
    describe();
}

template <class P>
void OiioReader::decodeInto(unsigned char* first, ptrdiff_t rowBytes) {
    using T = typename PixelTraits<P>::Channel;
    auto rowAt = [&](int32_t y) { return reinterpret_cast<P*>(first + ptrdiff_t(y) * rowBytes); };
    if (luminanceChroma) {
        std::vector<PixelFloat> pixels(size_t(header_.width) * size_t(header_.height));
        readLuminanceChromaPixels(path, pixels.data());
        for (int32_t y = 0; y < header_.height; ++y)
            std::memcpy(rowAt(y), pixels.data() + size_t(y) * size_t(header_.width), size_t(header_.width) * sizeof(P));
        return;
    }
    const std::vector<int> used = pick.used();
    const auto [lo, hi] = std::minmax_element(used.begin(), used.end());
    const int chBegin = *lo, chEnd = *hi + 1, stride = chEnd - chBegin;
    const bool grey = !pick.rgb();
    // A matte's colour is black: premultiplied, nothing but its alpha.
    const std::array<int, 4> at = pick.alphaOnly() ? std::array{-1, 0, 0, pick.a - chBegin}
                                  : grey ? std::array{pick.y - chBegin, 0, 0, pick.a >= 0 ? pick.a - chBegin : -1}
                                         : std::array{pick.r - chBegin, pick.g - chBegin, pick.b - chBegin,
                                                      pick.a >= 0 ? pick.a - chBegin : -1};
    const bool straight = pick.a >= 0 && imageSpec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    const int32_t width = imageSpec.width, height = imageSpec.height; // as stored
    const size_t rowValues = size_t(width) * size_t(stride);
    // Scanline files are decoded a strip at a time, into a buffer that stays
    // in cache; tiled files whole.
    const int32_t strip = imageSpec.tile_width > 0 ? height : std::min(height, StripRows);
    std::vector<T> buffer(rowValues * size_t(strip));
    for (int32_t y0 = 0; y0 < height; y0 += strip) {
        const int32_t y1 = std::min(height, y0 + strip);
        const bool ok = imageSpec.tile_width > 0
                            ? input->read_image(part, 0, chBegin, chEnd, bufferType(header_.depth), buffer.data())
                            : input->read_scanlines(part, 0, imageSpec.y + y0, imageSpec.y + y1, 0, chBegin, chEnd,
                                                    bufferType(header_.depth), buffer.data());
        if (!ok) throw ImageError(filePrefix(path) + "is damaged: " + lastError(input->geterror()));
        for (int32_t y = y0; y < y1; ++y)
            assembleRow(buffer.data() + size_t(y - y0) * rowValues, stride, at, grey, straight, rowAt(y), width);
    }
}

// Stored pixel (sx, sy) of displayed pixel (dx, dy) under each EXIF
// orientation, 2 to 8 (1 is upright); W, H: the stored size.
std::pair<int32_t, int32_t> storedPixel(int orientation, int32_t dx, int32_t dy, int32_t w, int32_t h) {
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

template <class P>
void OiioReader::decodeUpright(unsigned char* first, ptrdiff_t rowBytes) {
    const int32_t w = imageSpec.width, h = imageSpec.height;
    PixelStore<P> stored(size_t(w) * size_t(h));
    decodeInto<P>(reinterpret_cast<unsigned char*>(stored.data()), ptrdiff_t(sizeof(P)) * w);
    for (int32_t dy = 0; dy < header_.height; ++dy) {
        P* out = reinterpret_cast<P*>(first + ptrdiff_t(dy) * rowBytes);
        for (int32_t dx = 0; dx < header_.width; ++dx) {
            const auto [sx, sy] = storedPixel(orientation, dx, dy, w, h);
            out[dx] = stored[size_t(sy) * size_t(w) + size_t(sx)];
        }
    }
}

void OiioReader::readInto(void* first, ptrdiff_t rowBytes) {
    auto* rows = static_cast<unsigned char*>(first);
    const bool upright = orientation <= 1 || orientation > 8;
    switch (header_.depth) {
    case Depth::Bits8: upright ? decodeInto<Pixel8>(rows, rowBytes) : decodeUpright<Pixel8>(rows, rowBytes); break;
    case Depth::Bits16: upright ? decodeInto<Pixel16>(rows, rowBytes) : decodeUpright<Pixel16>(rows, rowBytes); break;
    case Depth::Float:
        upright ? decodeInto<PixelFloat>(rows, rowBytes) : decodeUpright<PixelFloat>(rows, rowBytes);
        break;
    }
}

} // namespace

// ------------------------------------------------------------------ writing

namespace {

std::string extensionOf(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::unique_ptr<ImageOutput> createWriter(const std::filesystem::path& path) {
    std::unique_ptr<ImageOutput> out = ImageOutput::create(path.string());
    if (!out) {
        OIIO::geterror();
        const std::string ext = extensionOf(path);
        throw ImageError(filePrefix(path) + "unsupported output format " +
                         (ext.empty() ? std::string("(the name has no extension)") : "'" + ext + "'") +
                         " (use .exr, .png, .tif, .jpg or another extension OpenImageIO writes)");
    }
    return out;
}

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
// when there is none.
std::string profileSpace(const OIIO::ImageSpec& imageSpec) {
    const OIIO::ParamValue* p = imageSpec.find_attribute("ICCProfile");
    if (!p || p->type().basetype != TypeDesc::UINT8 || p->type().numelements() < 20) return {};
    const auto* bytes = static_cast<const char*>(p->data());
    return std::string(bytes + 16, 4);
}

// A format as messages name it: "OpenEXR", "PNG", "TIFF", ...
std::string formatLabel(const std::string& format) {
    if (format == "openexr") return "OpenEXR";
    if (format == "targa") return "TGA";
    std::string label = format;
    for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return label;
}

// The channels a file is written with: indices into R, G, B, A, in the file's order.
struct ChannelPlan {
    std::vector<int> picks;
    std::vector<std::string> names;
    int alpha = -1;    // where alpha is among them
    bool cmyk = false; // written as inks (the library converts the RGB)
};

// What the pixels hold, for choosing the channels that keep all of it.
struct Content {
    bool opaque = true;
    bool grey = true;  // red, green and blue equal everywhere
    bool black = true; // no colour at all
};

template <class P> Content examine(const Image& image) {
    using T = typename PixelTraits<P>::Channel;
    // Float alpha that a half file rounds to 1 counts as opaque: a sum of
    // interpolation weights can miss 1 in its last bits.
    const T opaque = std::is_floating_point_v<T> ? T(1.0f - 1.0f / 4096.0f) : T(PixelTraits<P>::maxValue);
    Content c;
    const size_t count = size_t(image.width()) * size_t(image.height());
    const P* p = image.data<P>();
    constexpr size_t Step = 4096;
    for (size_t start = 0; start < count && (c.opaque || c.grey || c.black); start += Step) {
        bool opaqueHere = true, greyHere = true, blackHere = true;
        for (size_t i = start, end = std::min(count, start + Step); i < end; ++i) {
            opaqueHere &= p[i].alpha >= opaque;
            greyHere &= p[i].red == p[i].green && p[i].green == p[i].blue;
            blackHere &= p[i].red == T{} && p[i].green == T{} && p[i].blue == T{};
        }
        c.opaque &= opaqueHere;
        c.grey &= greyHere;
        c.black &= blackHere;
    }
    return c;
}

Content examine(const Image& image) {
    return image.visit([&](const auto* first) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(first)>>;
        return examine<P>(image);
    });
}

// The input's channel set where the output holds it and the pixels need no
// more (an opaque result of an RGB file stays RGB, a grey file's grey); more
// channels, each named in a warning, where the render made more of them.
ChannelPlan planChannels(const std::filesystem::path& path, const std::string& format, bool canAlpha,
                         const FileAttributes* source, const Image& image, std::vector<std::string>& warnings) {
    const bool exr = format == "openexr";
    ChannelPlan plan;
    auto finish = [&](std::vector<int> picks) {
        plan.picks = std::move(picks);
        for (int c : plan.picks) plan.names.push_back(std::string(1, "RGBA"[c]));
        if (plan.picks.size() <= 2 && plan.picks.front() != 3) plan.names.front() = "Y";
        for (size_t i = 0; i < plan.picks.size(); ++i)
            if (plan.picks[i] == 3) plan.alpha = int(i);
        return plan;
    };
    const bool mayDrop = source && (!source->alpha || source->grey || source->matte || source->luminanceChroma);
    if (!mayDrop && canAlpha) return finish({0, 1, 2, 3});
    const Content content = examine(image);
    const std::string name = filePrefix(path);
    if (!canAlpha && !content.opaque)
        warnings.push_back(name + formatLabel(format) + " holds no alpha: its transparent parts are written over black");
    if (!source) return finish(canAlpha ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0, 1, 2});
    if (source->matte && exr && content.black) return finish({3});
    const bool alpha = canAlpha && (source->alpha || !content.opaque);
    if (!source->alpha && alpha)
        warnings.push_back(name + "the render made parts of the picture transparent, which the input was not: "
                                  "written with an alpha channel");
    if (source->matte)
        warnings.push_back(name + "the input held alpha alone; the render gave it colour: written as RGB" +
                           (alpha ? "A" : ""));
    if (source->grey && content.grey) return finish(alpha ? std::vector<int>{0, 3} : std::vector<int>{0});
    if (source->grey)
        warnings.push_back(name + "the input was grey; the render gave it colour: written as RGB" +
                           (alpha ? "A" : ""));
    if (source->luminanceChroma)
        warnings.push_back(name + "the input's luminance and chroma are written as RGB" + (alpha ? "A" : "") +
                           ", which this image library writes in their place");
    if (source->cmyk) {
        if (format == "tiff" && !alpha) plan.cmyk = true;
        else
            warnings.push_back(name + "the input was CMYK; written as RGB" + (alpha ? "A" : "") + ", since " +
                               (format == "tiff" ? std::string("its inks hold no alpha") : formatLabel(format) + " holds no CMYK"));
    }
    return finish(alpha ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0, 1, 2});
}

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

// The pixels as the file's channels, in the buffer's own type: straight alpha
// for PNG with our rounding, premultiplied for every other format (the
// library unassociates where a format asks for it).
struct Encoded {
    TypeDesc type;
    std::vector<unsigned char> bytes;
    std::vector<uint16_t> wide; // straight 16-bit rows, as made
    const void* data() const { return wide.empty() ? static_cast<const void*>(bytes.data()) : wide.data(); }
};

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

// Where a format cannot store where the pixels start, an image that is not
// its frame would move in the file; refused before the file is made.
void checkStoredPlacement(const std::filesystem::path& path, const std::string& format, const ImageOutput& out,
                    const Image& image) {
    if (image.bounds() == image.frame) return;
    const bool origin = format == "openexr" || format == "png" || out.supports("origin");
    const bool negative = format == "openexr" || format == "png" || out.supports("negativeorigin");
    const bool below = image.originX < 0 || image.originY < 0;
    if ((image.originX == 0 && image.originY == 0) || (origin && (negative || !below))) return;
    throw ImageError(filePrefix(path) + "cannot be written: " + formatLabel(format) + " cannot store where its pixels start (" +
                     std::to_string(image.originX) + ", " + std::to_string(image.originY) +
                     (origin ? ", left of or above the origin" : "") +
                     "), so the picture would move; write .exr or .png to keep what lies outside the input's frame, "
                     "or --canvas input");
}

} // namespace

std::string writerFormat(const std::filesystem::path& path) { return createWriter(path)->format_name(); }

namespace {

// Writes `temp` (or, with a proxy, the proxy) with the writer `path`'s name
// chooses; messages name `path`.
void writeThrough(const std::filesystem::path& path, const std::filesystem::path& temp,
                  OIIO::Filesystem::IOProxy* proxy, const Image& image, const WriteOptions& options) {
    std::unique_ptr<ImageOutput> out = createWriter(path);
    if (proxy && (!out->supports("ioproxy") || !out->set_ioproxy(proxy)))
        throw ImageError(filePrefix(path) + "cannot be written: " + formatLabel(out->format_name()) +
                         " is not written to a stream by this image library; give a file name");
    const std::string format = out->format_name();
    checkStoredPlacement(path, format, *out, image);
    const TypeDesc type = fileType(format, image.depth(), options);
    const FileAttributes* attributes = options.source ? options.source->attributes.get() : nullptr;
    std::vector<std::string> warnings;
    const ChannelPlan channels = planChannels(path, format, out->supports("alpha"), attributes, image, warnings);
    const bool straight = format == "png" && channels.alpha >= 0;

    ImageSpec imageSpec(image.width(), image.height(), int(channels.picks.size()), type);
    imageSpec.x = image.originX;
    imageSpec.y = image.originY;
    const Bounds f = image.frame.width() > 0 && image.frame.height() > 0 && out->supports("displaywindow")
                         ? image.frame
                         : image.bounds();
    imageSpec.full_x = f.left;
    imageSpec.full_y = f.top;
    imageSpec.full_width = f.width();
    imageSpec.full_height = f.height();
    // EXR names its channels and keeps no order: float RGBA goes out as it
    // lies, alpha first, with no reordered copy. Other formats store RGBA.
    const bool asTheyLie = format == "openexr" && image.depth() == Depth::Float && channels.picks.size() == 4;
    imageSpec.channelnames = asTheyLie ? std::vector<std::string>{"A", "R", "G", "B"} : channels.names;
    imageSpec.alpha_channel = asTheyLie ? 0 : channels.alpha;
    describeOutput(imageSpec, format, options);
    if (channels.cmyk) imageSpec.attribute("tiff:ColorSpace", "CMYK");
    // A profile made for other channels than those written would misread them.
    const std::string profile = profileSpace(imageSpec);
    const std::string encodedAs = channels.cmyk ? "CMYK" : channels.names.front() == "Y" ? "GRAY" : "RGB ";
    if (!profile.empty() && profile != encodedAs && !(channels.picks == std::vector<int>{3})) {
        imageSpec.erase_attribute("ICCProfile");
        warnings.push_back(filePrefix(path) + "its ICC profile is made for " + std::string(OIIO::Strutil::strip(profile)) +
                           " and is left out, since the file is written as " + std::string(OIIO::Strutil::strip(encodedAs)));
    }
    if (straight) imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    Encoded pixels;
    if (!asTheyLie) pixels = encodePixels(image, channels.picks, straight, type);
    const void* data = asTheyLie ? image.bytes() : pixels.data();
    const TypeDesc dataType = asTheyLie ? TypeDesc::FLOAT : pixels.type;

    // The writer was chosen by the target's extension; it writes the hidden
    // temporary file, whose name ends otherwise.
    // Messages name the file the user asked for, not the temporary one.
    auto fail = [&] {
        std::string why = lastError(out->geterror());
        const std::string tempName = temp.string();
        for (size_t at; (at = why.find(tempName)) != std::string::npos;)
            why.replace(at, tempName.size(), path.string());
        return ImageError(filePrefix(path) + "cannot be written: " + why);
    };
    if (!out->open(temp.string(), imageSpec)) throw fail();
    const bool wrote = out->write_image(dataType, data);
    const bool closed = out->close();
    if (!wrote || !closed) throw fail();
    if (options.warnings) options.warnings->insert(options.warnings->end(), warnings.begin(), warnings.end());
}

} // namespace

void writeWithLibrary(const std::filesystem::path& path, const std::filesystem::path& temp, const Image& image,
                      const WriteOptions& options) {
    writeThrough(path, temp, nullptr, image, options);
}

std::string encodeWithLibrary(const std::filesystem::path& named, const Image& image, const WriteOptions& options) {
    std::vector<unsigned char> bytes;
    OIIO::Filesystem::IOVecOutput proxy(bytes);
    writeThrough(named, named, &proxy, image, options);
    return std::string(bytes.begin(), bytes.end());
}

std::unique_ptr<ReaderBackend> openWithLibrary(const std::filesystem::path& path, const ReadOptions& options) {
    return std::make_unique<OiioReader>(path, options);
}

} // namespace vresk

extern "C" __attribute__((visibility("default"))) const vresk::ImageCodec* vreskImageCodec() {
    static const vresk::ImageCodec codec{vresk::openWithLibrary, vresk::writeWithLibrary, vresk::encodeWithLibrary,
                                         vresk::writerFormat,
                                         vresk::setLibraryThreads, vresk::encodePngInMemory};
    return &codec;
}
