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
    std::vector<int> used() const {
        std::vector<int> u;
        for (int c : rgb() ? std::array{r, g, b, a} : std::array{y, a, -1, -1})
            if (c >= 0) u.push_back(c);
        return u;
    }
};

ChannelPick pickChannels(const ImageSpec& imageSpec, const std::string& layer) {
    ChannelPick p;
    for (int i = 0; i < imageSpec.nchannels; ++i) {
        const std::string& name = imageSpec.channelnames[static_cast<size_t>(i)];
        if (layerName(name) != layer) continue;
        const std::string base = baseName(name);
        if (base == "R") p.r = i;
        else if (base == "G") p.g = i;
        else if (base == "B") p.b = i;
        else if (base == "A") p.a = i;
        else if (base == "Y") p.y = i;
    }
    if (p.a < 0 && layer.empty() && imageSpec.alpha_channel >= 0 && imageSpec.alpha_channel < imageSpec.nchannels &&
        layerName(imageSpec.channelnames[static_cast<size_t>(imageSpec.alpha_channel)]).empty())
        p.a = imageSpec.alpha_channel;
    return p;
}

// The layers of a part that hold colour, in channel order ("" is the unnamed one).
std::vector<std::string> colourLayers(const ImageSpec& imageSpec) {
    std::vector<std::string> layers;
    for (const std::string& name : imageSpec.channelnames) {
        const std::string layer = layerName(name);
        if (std::find(layers.begin(), layers.end(), layer) == layers.end() && pickChannels(imageSpec, layer).colour())
            layers.push_back(layer);
    }
    return layers;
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
    void openLuminanceChroma();
    template <class P> void decodeInto(unsigned char* first, ptrdiff_t rowBytes);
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
        throw ImageError(filePrefix(path) + "has no R, G, B or Y channels (it has: " +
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
    h.info.pixelAspect = tidyAspect(static_cast<double>(imageSpec.get_float_attribute("PixelAspectRatio", 1.0f)));
    auto attributes = std::make_shared<FileAttributes>();
    attributes->list = imageSpec.extra_attribs;
    h.info.attributes = std::move(attributes);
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
    const std::array<int, 4> at = grey ? std::array{pick.y - chBegin, 0, 0, pick.a >= 0 ? pick.a - chBegin : -1}
                                       : std::array{pick.r - chBegin, pick.g - chBegin, pick.b - chBegin,
                                                    pick.a >= 0 ? pick.a - chBegin : -1};
    const bool straight = pick.a >= 0 && imageSpec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    const size_t rowValues = size_t(header_.width) * size_t(stride);
    // Scanline files are decoded a strip at a time, into a buffer that stays
    // in cache; tiled files whole.
    const int32_t strip = imageSpec.tile_width > 0 ? header_.height : std::min(header_.height, StripRows);
    std::vector<T> buffer(rowValues * size_t(strip));
    for (int32_t y0 = 0; y0 < header_.height; y0 += strip) {
        const int32_t y1 = std::min(header_.height, y0 + strip);
        const bool ok = imageSpec.tile_width > 0
                            ? input->read_image(part, 0, chBegin, chEnd, bufferType(header_.depth), buffer.data())
                            : input->read_scanlines(part, 0, imageSpec.y + y0, imageSpec.y + y1, 0, chBegin, chEnd,
                                                    bufferType(header_.depth), buffer.data());
        if (!ok) throw ImageError(filePrefix(path) + "is damaged: " + lastError(input->geterror()));
        for (int32_t y = y0; y < y1; ++y)
            assembleRow(buffer.data() + size_t(y - y0) * rowValues, stride, at, grey, straight, rowAt(y), header_.width);
    }
}

void OiioReader::readInto(void* first, ptrdiff_t rowBytes) {
    auto* rows = static_cast<unsigned char*>(first);
    switch (header_.depth) {
    case Depth::Bits8: decodeInto<Pixel8>(rows, rowBytes); break;
    case Depth::Bits16: decodeInto<Pixel16>(rows, rowBytes); break;
    case Depth::Float: decodeInto<PixelFloat>(rows, rowBytes); break;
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
// that are set from the render: not carried to an output.
bool carried(const std::string& name, bool sameFormat) {
    static const std::set<std::string> dropped = {
        "compression", "PixelAspectRatio", "openexr:chunkCount", "tiff:RowsPerStrip", "tiff:Compression",
        "tiff:PhotometricInterpretation", "tiff:PlanarConfiguration", "planarconfig", "tiff:subfiletype",
        "oiio:UnassociatedAlpha", "oiio:BitsPerSample", "oiio:subimages", "oiio:subimagename",
        "oiio:ioproxy", "jpeg:subsampling", "png:compressionLevel", "png:filter"};
    if (dropped.count(name)) return false;
    if (name.rfind("ICCProfile:", 0) == 0) return false; // read from the profile, written with it
    if (name.rfind("oiio:", 0) == 0) return name == "oiio:ColorSpace" || name == "oiio:Gamma";
    if (name == "openexr:dwaCompression") return sameFormat;
    return true;
}

void describeOutput(ImageSpec& imageSpec, const std::string& format, const WriteOptions& options) {
    const bool sameFormat = options.source && options.source->format == format;
    if (options.source && options.source->attributes)
        for (const OIIO::ParamValue& p : options.source->attributes->list)
            if (carried(p.name().string(), sameFormat)) imageSpec.extra_attribs.add_or_replace(p);
    // Resolutions say the pixel aspect too (y over x pixels per unit).
    if (imageSpec.extra_attribs.contains("XResolution")) {
        const float x = imageSpec.get_float_attribute("XResolution", 72.0f);
        imageSpec.attribute("YResolution", static_cast<float>(static_cast<double>(x) * options.pixelAspect));
    }
    if (format == "openexr" || options.pixelAspect != 1.0 ||
        (options.source && options.source->pixelAspect != 1.0))
        imageSpec.attribute("PixelAspectRatio", static_cast<float>(options.pixelAspect));
    if (!options.compression.empty()) imageSpec.attribute("compression", options.compression);
    else if (sameFormat && !options.source->compression.empty())
        imageSpec.attribute("compression", options.source->compression);
    if (format == "png") {
        imageSpec.attribute("png:compressionLevel", PngCompressionLevel);
        imageSpec.attribute("png:filter", PngFilterUp);
    }
}

// The pixels as the file's channels (RGBA or RGB), in the buffer's own type:
// straight alpha for PNG with our rounding, premultiplied for every other
// format (the library unassociates where a format asks for it).
struct Encoded {
    TypeDesc type;
    std::vector<unsigned char> bytes;
    std::vector<uint16_t> wide; // straight 16-bit rows, as made
    const void* data() const { return wide.empty() ? static_cast<const void*>(bytes.data()) : wide.data(); }
};

template <class P>
void reorder(const Image& image, int channels, Encoded& out) {
    using T = typename PixelTraits<P>::Channel;
    const size_t count = size_t(image.width()) * size_t(image.height());
    out.bytes.resize(count * size_t(channels) * sizeof(T));
    T* o = reinterpret_cast<T*>(out.bytes.data());
    const P* in = image.data<P>();
    for (size_t i = 0; i < count; ++i, o += channels) {
        o[0] = in[i].red;
        o[1] = in[i].green;
        o[2] = in[i].blue;
        if (channels == 4) o[3] = in[i].alpha;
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

Encoded encodeAssociated(const Image& image, int channels, TypeDesc file) {
    // Integer pixels going to a float file are widened with our own scaling,
    // the one every other depth conversion here uses.
    if (file.is_floating_point() && image.depth() != Depth::Float)
        return encodeAssociated(convertDepth(image, Depth::Float), channels, file);
    Encoded e;
    e.type = bufferType(image.depth());
    image.visit([&](const auto* first) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(first)>>;
        reorder<P>(image, channels, e);
    });
    return e;
}

} // namespace

std::string writerFormat(const std::filesystem::path& path) { return createWriter(path)->format_name(); }

void writeWithLibrary(const std::filesystem::path& path, const std::filesystem::path& temp, const Image& image,
                      const WriteOptions& options) {
    std::unique_ptr<ImageOutput> out = createWriter(path);
    const std::string format = out->format_name();
    const bool alpha = out->supports("alpha");
    const int channels = alpha ? 4 : 3;
    const TypeDesc type = fileType(format, image.depth(), options);
    const bool straight = format == "png";

    ImageSpec imageSpec(image.width(), image.height(), channels, type);
    imageSpec.x = image.originX;
    imageSpec.y = image.originY;
    const Bounds f = image.frame.width() > 0 && image.frame.height() > 0 && out->supports("displaywindow")
                         ? image.frame
                         : image.bounds();
    imageSpec.full_x = f.left;
    imageSpec.full_y = f.top;
    imageSpec.full_width = f.width();
    imageSpec.full_height = f.height();
    // EXR names its channels and keeps no order: the pixels go out as they
    // lie, alpha first, with no reordered copy. Other formats store RGBA.
    const bool asTheyLie = format == "openexr" && image.depth() == Depth::Float;
    imageSpec.channelnames = asTheyLie ? std::vector<std::string>{"A", "R", "G", "B"}
                        : alpha   ? std::vector<std::string>{"R", "G", "B", "A"}
                                  : std::vector<std::string>{"R", "G", "B"};
    imageSpec.alpha_channel = asTheyLie ? 0 : alpha ? 3 : -1;
    describeOutput(imageSpec, format, options);
    if (straight) imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    Encoded pixels;
    if (straight) pixels = encodeStraight(image);
    else if (!asTheyLie) pixels = encodeAssociated(image, channels, type);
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
    const bool written = out->write_image(dataType, data);
    const bool closed = out->close();
    if (!written || !closed) throw fail();
}

std::unique_ptr<ReaderBackend> openWithLibrary(const std::filesystem::path& path, const ReadOptions& options) {
    return std::make_unique<OiioReader>(path, options);
}

} // namespace vresk

extern "C" __attribute__((visibility("default"))) const vresk::ImageCodec* vreskImageCodec() {
    static const vresk::ImageCodec codec{vresk::openWithLibrary, vresk::writeWithLibrary, vresk::writerFormat,
                                         vresk::setLibraryThreads, vresk::encodePngInMemory};
    return &codec;
}
