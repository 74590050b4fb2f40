// Image files where OpenImageIO does not build (Windows): PNG read by
// stb_image, OpenEXR read by tinyexr, PNG and EXR written here on zlib, and
// JPEG read and written by libjpeg-turbo (PortableJpeg.h). Everything between the file's channels and the
// host's pixels is FileRows.h, which the OpenImageIO codec uses too, so that a
// file gives the same pixels on both systems. What this codec cannot carry
// (text, profiles, attributes; other parts and layers) is named in a warning.
#include "imageio/AtomicFile.h"
#include "imageio/ChannelPlan.h"
#include "imageio/FileRows.h"
#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"
#include "imageio/PortableJpeg.h"

#include <stb_image.h>
#include <tinyexr.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <exception>
#include <set>
#include <thread>

namespace vresk {

// What the Windows build keeps of a file: the names of what it leaves out.
struct FileAttributes : StoredChannels {
    std::vector<std::string> left;
    std::string subsampling; // a JPEG's, kept when JPEG is written
};

namespace {

// As the OpenImageIO codec: origins and frames stay well inside 32 bits.
constexpr int64_t MaxOffset = int64_t{1} << 29;
constexpr size_t MaxFileBytes = size_t{4} << 30;
// As the OpenImageIO codec writes PNG: zlib level 1, the up filter on every row.
constexpr int PngCompressionLevel = 1;
// OpenEXR's own default zip level: a 4K plate writes in a fraction of level 6's
// time for a file a few percent larger.
constexpr int ExrZipLevel = 4;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

void checkPlacement(const std::filesystem::path& path, int64_t x, int64_t y, const char* what) {
    if (x < -MaxOffset || x > MaxOffset || y < -MaxOffset || y > MaxOffset)
        throw ImageError(filePrefix(path) + "its " + what + " (" + std::to_string(x) + ", " + std::to_string(y) +
                         ") lies beyond what vresk can place (at most " + std::to_string(MaxOffset) +
                         " from 0 either way)");
}

uint32_t bigEndian32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The whole file (or pipe) in memory: the decoders here read from memory.
std::vector<unsigned char> readWhole(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw ImageError(filePrefix(path) + "no such file");
    if (std::filesystem::is_directory(status)) throw ImageError(filePrefix(path) + "is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError(filePrefix(path) + "cannot be opened: " + std::strerror(errno));
    std::vector<unsigned char> bytes;
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        if (bytes.size() > MaxFileBytes)
            throw ImageError(filePrefix(path) + "holds more than " + std::to_string(MaxFileBytes >> 30) +
                             " GB, more than this build reads");
    }
    if (in.bad()) throw ImageError(filePrefix(path) + "cannot be read: " + std::strerror(errno));
    if (bytes.empty()) throw ImageError(filePrefix(path) + "is empty");
    return bytes;
}

std::string formatByMagic(const std::vector<unsigned char>& b) {
    auto starts = [&](std::initializer_list<unsigned char> m) {
        return b.size() >= m.size() && std::equal(m.begin(), m.end(), b.begin());
    };
    if (starts({0x89, 'P', 'N', 'G'})) return "png";
    if (starts({0x76, 0x2F, 0x31, 0x01})) return "openexr";
    if (starts({0xFF, 0xD8, 0xFF})) return "jpeg";
    if (starts({'I', 'I', 0x2A, 0}) || starts({'M', 'M', 0, 0x2A})) return "TIFF";
    if (starts({'S', 'D', 'P', 'X'}) || starts({'X', 'P', 'D', 'S'})) return "DPX";
    return {};
}

// ------------------------------------------------------------ PNG and JPEG

struct PngExtras {
    double aspect = 1.0;
    int32_t x = 0, y = 0;
    std::vector<std::string> left;
};

// The chunks OpenImageIO would read beyond the pixels: the pixel aspect and
// offset, which are kept, and what is named as left out.
PngExtras pngExtras(const std::vector<unsigned char>& b) {
    PngExtras e;
    std::set<std::string> seen;
    for (size_t at = 8; at + 12 <= b.size();) {
        const uint32_t length = bigEndian32(&b[at]);
        if (length > b.size() - at - 12) break;
        const std::string type(reinterpret_cast<const char*>(&b[at + 4]), 4);
        const unsigned char* data = &b[at + 8];
        if (type == "pHYs" && length == 9) {
            const uint32_t px = bigEndian32(data), py = bigEndian32(data + 4);
            if (px > 0 && py > 0) e.aspect = filePixelAspect(double(py) / double(px));
        } else if (type == "oFFs" && length == 9 && data[8] == 0) {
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

std::vector<std::string> jpegLeftOut(const std::vector<unsigned char>& b) {
    std::set<std::string> seen;
    for (size_t at = 2; at + 4 <= b.size() && b[at] == 0xFF;) {
        const unsigned char marker = b[at + 1];
        if (marker == 0xDA || marker == 0xD9) break; // the pixels begin
        const size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
        const unsigned char* data = &b[at + 4];
        const size_t n = length >= 2 ? length - 2 : 0;
        auto named = [&](const char* id) { return n >= std::strlen(id) && std::memcmp(data, id, std::strlen(id)) == 0; };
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
    auto attributes = std::make_shared<FileAttributes>();
    attributes->left = left;
    if (!left.empty())
        warnings.push_back(filePrefix(path) + "not carried to the output by this build of vresk: its " + joined(left) +
                           " (it keeps pixels, pixel aspect and placement)");
    return attributes;
}

class StbReader final : public ReaderBackend {
public:
    StbReader(const std::filesystem::path& file, std::vector<unsigned char> bytes)
        : path_(file), bytes_(std::move(bytes)) {
        int w = 0, h = 0, comp = 0;
        const int size = static_cast<int>(bytes_.size());
        if (!stbi_info_from_memory(bytes_.data(), size, &w, &h, &comp))
            throw ImageError(filePrefix(path_) + "is damaged or not an image this build reads: " + reason());
        if (std::string why = checkImageSize(w, h); !why.empty()) throw ImageError(filePrefix(path_) + why);
        sixteen_ = stbi_is_16_bit_from_memory(bytes_.data(), size);
        channels_ = comp;
        ImageHeader& hd = header_;
        hd.width = w;
        hd.height = h;
        hd.depth = sixteen_ ? Depth::Bits16 : Depth::Bits8;
        hd.decodeBytes = uint64_t(w) * uint64_t(h) * uint64_t(comp) * (sixteen_ ? 2 : 1);
        hd.info.format = "png";
        hd.info.pixelType = sixteen_ ? "uint16" : "uint8";
        const PngExtras e = pngExtras(bytes_);
        checkPlacement(path_, e.x, e.y, "pixel offset");
        hd.originX = e.x;
        hd.originY = e.y;
        hd.info.pixelAspect = e.aspect;
        hd.frame = Bounds{hd.originX, hd.originY, hd.originX + w, hd.originY + h};
        auto attributes = attributesOf(path_, e.left, hd.info.warnings);
        attributes->grey = comp <= 2;
        attributes->alpha = comp == 2 || comp == 4;
        hd.info.attributes = std::move(attributes);
    }
    const ImageHeader& header() const override { return header_; }

    void readInto(void* first, ptrdiff_t rowBytes) override {
        int w = 0, h = 0, comp = 0;
        const int size = static_cast<int>(bytes_.size());
        void* pixels = sixteen_ ? static_cast<void*>(stbi_load_16_from_memory(bytes_.data(), size, &w, &h, &comp, 0))
                                : static_cast<void*>(stbi_load_from_memory(bytes_.data(), size, &w, &h, &comp, 0));
        if (!pixels) throw ImageError(filePrefix(path_) + "is damaged: " + reason());
        struct Free {
            void* p;
            ~Free() { stbi_image_free(p); }
        } release{pixels};
        if (w != header_.width || h != header_.height || comp != channels_)
            throw ImageError(filePrefix(path_) + "changed while it was read");
        const bool grey = comp <= 2;
        const bool alpha = comp == 2 || comp == 4;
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
        bytes_.clear();
        bytes_.shrink_to_fit();
    }

private:
    static std::string reason() {
        const char* why = stbi_failure_reason();
        return why ? why : "no reason given";
    }
    std::filesystem::path path_;
    std::vector<unsigned char> bytes_;
    bool sixteen_ = false;
    int channels_ = 0;
    ImageHeader header_;
};

class JpegReader final : public ReaderBackend {
public:
    JpegReader(const std::filesystem::path& file, std::vector<unsigned char> bytes)
        : path_(file), bytes_(std::move(bytes)) {
        try {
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
        hd.width = across ? jpeg_.height : jpeg_.width;
        hd.height = across ? jpeg_.width : jpeg_.height;
        hd.depth = Depth::Bits8;
        hd.decodeBytes = uint64_t(hd.width) * uint64_t(hd.height) * uint64_t(jpeg_.channels);
        if (jpeg_.orientation > 1) hd.decodeBytes += uint64_t(hd.width) * uint64_t(hd.height) * sizeof(Pixel8);
        hd.info.format = "jpeg";
        hd.info.pixelType = "uint8";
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
            assembleRow(pixels.data(), int(stride), at, grey, false, stored.data(), int32_t(stored.size()));
            for (int32_t dy = 0; dy < header_.height; ++dy) {
                auto* out = reinterpret_cast<Pixel8*>(rows + ptrdiff_t(dy) * rowBytes);
                for (int32_t dx = 0; dx < header_.width; ++dx) {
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

// ------------------------------------------------------------------ OpenEXR

const char* exrCompressionName(int c) {
    static const char* const names[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"};
    return c >= 0 && c < int(std::size(names)) ? names[c] : "";
}

std::string baseName(const std::string& channel) {
    const size_t dot = channel.rfind('.');
    return dot == std::string::npos ? channel : channel.substr(dot + 1);
}
std::string layerName(const std::string& channel) {
    const size_t dot = channel.rfind('.');
    return dot == std::string::npos ? std::string() : channel.substr(0, dot);
}

class ExrReader final : public ReaderBackend {
public:
    ExrReader(const std::filesystem::path& file, std::vector<unsigned char> bytes, const ReadOptions& options)
        : path_(file), bytes_(std::move(bytes)) {
        InitEXRHeader(&exr_);
        EXRVersion version;
        if (ParseEXRVersionFromMemory(&version, bytes_.data(), bytes_.size()) != TINYEXR_SUCCESS)
            throw ImageError(filePrefix(path_) + "is damaged: not an OpenEXR file this build reads");
        if (version.multipart || version.non_image)
            throw ImageError(filePrefix(path_) + "is a multi-part or deep OpenEXR file, which this build of vresk "
                                                 "does not read (the Linux build does)");
        const char* err = nullptr;
        if (ParseEXRHeaderFromMemory(&exr_, &version, bytes_.data(), bytes_.size(), &err) != TINYEXR_SUCCESS)
            throw ImageError(filePrefix(path_) + "is damaged or not an OpenEXR file this build reads: " + taken(err));
        parsed_ = true;
        chooseLayer(options);
        describe();
    }
    ~ExrReader() override {
        if (parsed_) FreeEXRHeader(&exr_);
    }
    ExrReader(const ExrReader&) = delete;
    ExrReader& operator=(const ExrReader&) = delete;
    const ImageHeader& header() const override { return header_; }
    void readInto(void* first, ptrdiff_t rowBytes) override;

private:
    static std::string taken(const char* err) {
        std::string why = err ? err : "no reason given";
        if (err) FreeEXRErrorMessage(err);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        for (char& c : why)
            if (c == '\n') c = ' ';
        return why;
    }
    void chooseLayer(const ReadOptions& options);
    void describe();

    std::filesystem::path path_;
    std::vector<unsigned char> bytes_;
    EXRHeader exr_;
    bool parsed_ = false;
    std::array<int, 4> pick_{-1, -1, -1, -1}; // R, G, B (or Y in R), A
    bool grey_ = false;
    bool matte_ = false; // alpha alone
    ImageHeader header_;
};

void ExrReader::chooseLayer(const ReadOptions& options) {
    if (!options.part.empty() && options.part != "0")
        throw ImageError(filePrefix(path_) + "has no part '" + options.part + "' (it has: part 0)");
    // Its colour is in the chroma channels, which only OpenEXR's own reader turns back into RGB.
    for (int i = 0; i < exr_.num_channels; ++i)
        if (baseName(exr_.channels[i].name) == "RY" || baseName(exr_.channels[i].name) == "BY")
            throw ImageError(filePrefix(path_) + "is a luminance/chroma OpenEXR file, which this build of vresk does "
                                                 "not read (the Linux build does)");
    std::vector<std::string> layers;
    auto channelsOf = [&](const std::string& layer) {
        std::array<int, 5> c{-1, -1, -1, -1, -1}; // R G B A Y
        for (int i = 0; i < exr_.num_channels; ++i) {
            const std::string name = exr_.channels[i].name;
            if (layerName(name) != layer) continue;
            const std::string base = baseName(name);
            const char* const bases[] = {"R", "G", "B", "A", "Y"};
            for (int k = 0; k < 5; ++k)
                if (base == bases[k]) c[size_t(k)] = i;
        }
        return c;
    };
    auto colour = [](const std::array<int, 5>& c) { return (c[0] >= 0 && c[1] >= 0 && c[2] >= 0) || c[4] >= 0; };
    // As the Linux reader: the layers with colour, or where there is none, those
    // holding alpha alone (mattes).
    std::vector<std::string> mattes;
    for (int i = 0; i < exr_.num_channels; ++i) {
        const std::string layer = layerName(exr_.channels[i].name);
        const std::array<int, 5> c = channelsOf(layer);
        std::vector<std::string>& into = colour(c) ? layers : mattes;
        if ((colour(c) || c[3] >= 0) && std::find(into.begin(), into.end(), layer) == into.end()) into.push_back(layer);
    }
    if (layers.empty()) layers = mattes;
    if (layers.empty()) {
        std::vector<std::string> names;
        for (int i = 0; i < exr_.num_channels; ++i) names.emplace_back(exr_.channels[i].name);
        throw ImageError(filePrefix(path_) + "has no R, G, B, Y or A channels (it has: " +
                         (names.empty() ? std::string("none") : joined(names)) + ")");
    }
    std::string layer = layers.front();
    if (!options.layer.empty()) {
        if (std::find(layers.begin(), layers.end(), options.layer) == layers.end()) {
            std::vector<std::string> named;
            for (const auto& l : layers) named.push_back(l.empty() ? "(unnamed: R, G, B)" : "'" + l + "'");
            throw ImageError(filePrefix(path_) + "has no colour layer '" + options.layer + "' (it has: " +
                             joined(named) + ")");
        }
        layer = options.layer;
    }
    const std::array<int, 5> c = channelsOf(layer);
    grey_ = !(c[0] >= 0 && c[1] >= 0 && c[2] >= 0);
    matte_ = !colour(c);
    // A matte's colour is black: nothing but its alpha.
    pick_ = grey_ ? std::array{c[4], c[4], c[4], c[3]} : std::array{c[0], c[1], c[2], c[3]};
    std::vector<std::string> left;
    for (int i = 0; i < exr_.num_channels; ++i) {
        if (std::find(pick_.begin(), pick_.end(), i) != pick_.end()) continue;
        left.emplace_back(exr_.channels[i].name);
    }
    if (!left.empty())
        header_.info.warnings.push_back(filePrefix(path_) + "warping " +
                                        (layer.empty() ? std::string("its colour channels") : "layer '" + layer + "'") +
                                        " only; channels not in the output: " + joined(left) +
                                        (layers.size() > 1 ? " (--layer chooses another layer)" : ""));
}

void ExrReader::describe() {
    const int w = exr_.data_window.max_x - exr_.data_window.min_x + 1;
    const int h = exr_.data_window.max_y - exr_.data_window.min_y + 1;
    if (std::string why = checkImageSize(w, h); !why.empty()) throw ImageError(filePrefix(path_) + why);
    checkPlacement(path_, exr_.data_window.min_x, exr_.data_window.min_y, "pixel offset");
    checkPlacement(path_, exr_.display_window.min_x, exr_.display_window.min_y, "display window's corner");
    bool half = true;
    for (int i : pick_) {
        if (i < 0) continue;
        const EXRChannelInfo& c = exr_.channels[i];
        if (c.x_sampling != 1 || c.y_sampling != 1)
            throw ImageError(filePrefix(path_) + "has subsampled channels, which this build of vresk does not read");
        if (c.pixel_type == TINYEXR_PIXELTYPE_UINT)
            throw ImageError(filePrefix(path_) + "stores its colour as whole numbers (uint), which this build of "
                                                 "vresk does not read");
        half = half && c.pixel_type == TINYEXR_PIXELTYPE_HALF;
    }
    // Every half channel arrives as float: the conversion is exact.
    for (int i = 0; i < exr_.num_channels; ++i)
        if (exr_.pixel_types[i] == TINYEXR_PIXELTYPE_HALF) exr_.requested_pixel_types[i] = TINYEXR_PIXELTYPE_FLOAT;
    ImageHeader& hd = header_;
    hd.width = w;
    hd.height = h;
    hd.originX = exr_.data_window.min_x;
    hd.originY = exr_.data_window.min_y;
    const EXRBox2i& d = exr_.display_window;
    hd.frame = d.max_x >= d.min_x && d.max_y >= d.min_y ? Bounds{d.min_x, d.min_y, d.max_x + 1, d.max_y + 1}
                                                        : Bounds{hd.originX, hd.originY, hd.originX + w, hd.originY + h};
    hd.depth = Depth::Float;
    hd.decodeBytes = uint64_t(w) * uint64_t(h) * uint64_t(exr_.num_channels) * 4 + bytes_.size();
    hd.info.format = "openexr";
    hd.info.pixelType = half ? "half" : "float";
    hd.info.compression = exrCompressionName(exr_.compression_type);
    hd.info.pixelAspect = filePixelAspect(static_cast<double>(exr_.pixel_aspect_ratio));
    auto attributes = std::make_shared<FileAttributes>();
    attributes->alpha = pick_[3] >= 0;
    attributes->grey = grey_ && !matte_;
    attributes->matte = matte_;
    for (int i = 0; i < exr_.num_custom_attributes; ++i) attributes->left.emplace_back(exr_.custom_attributes[i].name);
    if (!attributes->left.empty())
        hd.info.warnings.push_back(filePrefix(path_) + "not carried to the output by this build of vresk: its "
                                   "attributes " + joined(attributes->left) +
                                   " (it keeps pixels, windows and pixel aspect)");
    hd.info.attributes = std::move(attributes);
}

void ExrReader::readInto(void* first, ptrdiff_t rowBytes) {
    EXRImage image;
    InitEXRImage(&image);
    const char* err = nullptr;
    if (LoadEXRImageFromMemory(&image, &exr_, bytes_.data(), bytes_.size(), &err) != TINYEXR_SUCCESS)
        throw ImageError(filePrefix(path_) + "is damaged: " + taken(err));
    struct Free {
        EXRImage* image;
        ~Free() { FreeEXRImage(image); }
    } release{&image};
    const int32_t w = header_.width, h = header_.height;
    auto* rows = static_cast<unsigned char*>(first);
    // One row of the chosen channels, interleaved, then as every codec does.
    std::vector<float> row(size_t(w) * 4);
    const std::array<int, 4> at{0, 1, 2, pick_[3] >= 0 ? 3 : -1};
    auto assemble = [&](int32_t y, auto valueAt) {
        for (int32_t x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k) row[size_t(x) * 4 + size_t(k)] = pick_[size_t(k)] >= 0 ? valueAt(pick_[size_t(k)], x) : 0.0f;
        assembleRow(row.data(), 4, at, grey_, false, reinterpret_cast<PixelFloat*>(rows + ptrdiff_t(y) * rowBytes), w);
    };
    if (!exr_.tiled) {
        if (!image.images) throw ImageError(filePrefix(path_) + "is damaged: no pixels");
        for (int32_t y = 0; y < h; ++y)
            assemble(y, [&](int c, int32_t x) {
                return reinterpret_cast<const float*>(image.images[c])[size_t(y) * size_t(w) + size_t(x)];
            });
        return;
    }
    // Tiles of the first level, placed by their tile coordinates.
    std::vector<float> planes(size_t(w) * size_t(h) * 4, 0.0f);
    for (int t = 0; t < image.num_tiles; ++t) {
        const EXRTile& tile = image.tiles[t];
        const int64_t x0 = int64_t(tile.offset_x) * exr_.tile_size_x, y0 = int64_t(tile.offset_y) * exr_.tile_size_y;
        for (int ty = 0; ty < tile.height; ++ty)
            for (int tx = 0; tx < tile.width; ++tx) {
                const int64_t x = x0 + tx, y = y0 + ty;
                if (x >= w || y >= h) continue;
                for (int k = 0; k < 4; ++k)
                    if (pick_[size_t(k)] >= 0)
                        planes[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(k)] =
                            reinterpret_cast<const float*>(tile.images[pick_[size_t(k)]])[size_t(ty) * size_t(exr_.tile_size_x) + size_t(tx)];
            }
    }
    for (int32_t y = 0; y < h; ++y)
        assembleRow(planes.data() + size_t(y) * size_t(w) * 4, 4, at, grey_, false,
                    reinterpret_cast<PixelFloat*>(rows + ptrdiff_t(y) * rowBytes), w);
}

// ------------------------------------------------------------------ writing

// A file written in full or an error naming it: every write and the close are
// checked.
class OutFile {
public:
    OutFile(const std::filesystem::path& temp, const std::filesystem::path& shown) : shown_(shown) {
        out_.open(temp, std::ios::binary | std::ios::trunc);
        if (!out_) fail();
    }
    void put(const void* data, size_t n) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
        if (!out_) fail();
    }
    void close() {
        out_.flush();
        out_.close();
        if (!out_) fail();
    }

private:
    [[noreturn]] void fail() {
        throw ImageError(filePrefix(shown_) + "cannot be written: " +
                         (errno ? std::string(std::strerror(errno)) : std::string("the write failed")));
    }
    std::ofstream out_;
    std::filesystem::path shown_;
};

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

std::string deflate(const std::vector<unsigned char>& raw, int level, const std::filesystem::path& shown) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
        throw ImageError(filePrefix(shown) + "cannot be written: the compressor failed");
    out.resize(size);
    return out;
}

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

// Round to nearest, ties to even, as OpenEXR's own half does.
uint16_t floatToHalf(float f) {
    uint32_t x = 0;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t a = x & 0x7FFFFFFFu;
    if (a >= 0x7F800000u) return static_cast<uint16_t>(sign | 0x7C00u | (a > 0x7F800000u ? 0x200u | ((a >> 13) & 0x3FFu) : 0u));
    if (a >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);
    if (a < 0x38800000u) {
        if (a <= 0x33000000u) return static_cast<uint16_t>(sign);
        const uint32_t e = a >> 23;
        const uint32_t m = (a & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126 - e;
        uint32_t r = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1u), halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (r & 1u))) ++r;
        return static_cast<uint16_t>(sign | r);
    }
    return static_cast<uint16_t>(sign | (((a - 0x38000000u) + 0x0FFFu + ((a >> 13) & 1u)) >> 13));
}

void putLittle(std::string& s, const void* p, size_t n) { s.append(static_cast<const char*>(p), n); }
void putAttribute(std::string& s, const char* name, const char* type, const std::string& value) {
    s += name;
    s += '\0';
    s += type;
    s += '\0';
    const int32_t size = static_cast<int32_t>(value.size());
    putLittle(s, &size, 4);
    s += value;
}
std::string box(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    std::string v;
    for (int32_t c : {x0, y0, x1, y1}) putLittle(v, &c, 4);
    return v;
}

// An EXR channel: its name and what it holds (0 red, 1 green, 2 blue, 3 alpha).
struct ExrChannel {
    std::string name;
    int pick;
};

// The plan's channels in the order the format sorts them by name (A, B, G, R; A, Y).
std::vector<ExrChannel> exrChannels(const ChannelPlan& plan) {
    std::vector<ExrChannel> channels;
    for (size_t i = 0; i < plan.picks.size(); ++i) channels.push_back({plan.names[i], plan.picks[i]});
    std::sort(channels.begin(), channels.end(), [](const ExrChannel& a, const ExrChannel& b) { return a.name < b.name; });
    return channels;
}

// The header of a scanline OpenEXR file: the channels, half or float, the
// data window where the pixels lie in the display window (the frame).
std::string exrHeader(const Image& image, const std::vector<ExrChannel>& list, bool half, int compression,
                      double aspect) {
    const int32_t w = image.width(), h = image.height();
    const Bounds frame = image.frame.width() > 0 && image.frame.height() > 0 ? image.frame : image.bounds();
    std::string out("\x76\x2F\x31\x01\x02\x00\x00\x00", 8);
    std::string channels;
    for (const ExrChannel& c : list) {
        channels += c.name;
        channels += '\0';
        const int32_t type = half ? 1 : 2, sampling = 1;
        putLittle(channels, &type, 4);
        channels += std::string(4, '\0'); // pLinear and reserved
        putLittle(channels, &sampling, 4);
        putLittle(channels, &sampling, 4);
    }
    channels += '\0';
    putAttribute(out, "channels", "chlist", channels);
    putAttribute(out, "compression", "compression", std::string(1, static_cast<char>(compression)));
    putAttribute(out, "dataWindow", "box2i", box(image.originX, image.originY, image.originX + w - 1, image.originY + h - 1));
    putAttribute(out, "displayWindow", "box2i", box(frame.left, frame.top, frame.right - 1, frame.bottom - 1));
    putAttribute(out, "lineOrder", "lineOrder", std::string(1, '\0'));
    const float ratio = static_cast<float>(aspect), centre[2] = {0.0f, 0.0f}, width = 1.0f;
    std::string v;
    putLittle(v, &ratio, 4);
    putAttribute(out, "pixelAspectRatio", "float", v);
    v.clear();
    putLittle(v, centre, 8);
    putAttribute(out, "screenWindowCenter", "v2f", v);
    v.clear();
    putLittle(v, &width, 4);
    putAttribute(out, "screenWindowWidth", "float", v);
    out += '\0';
    return out;
}

// Lines a block holds: zip packs 16, the others one.
int32_t exrLinesPerBlock(int compression) { return compression == 3 ? 16 : 1; }

// One block's bytes as the file stores them: each line's channels in the
// header's order, then the format's zip where asked (kept as it is when that
// does not shrink it). `raw` and `shuffled` are the caller's, reused.
std::string exrBlock(const Image& image, const std::vector<ExrChannel>& list, bool half, int compression, int32_t block,
                     std::vector<unsigned char>& raw, std::vector<unsigned char>& shuffled,
                     const std::filesystem::path& shown) {
    const int32_t w = image.width(), lines = exrLinesPerBlock(compression);
    const int32_t y0 = block * lines, y1 = std::min(image.height(), y0 + lines);
    raw.clear();
    for (int32_t y = y0; y < y1; ++y) {
        const PixelFloat* row = image.data<PixelFloat>() + size_t(y) * size_t(w);
        for (const ExrChannel& c : list)
            for (int32_t x = 0; x < w; ++x) {
                const PixelFloat& p = row[x];
                const float value = c.pick == 0 ? p.red : c.pick == 1 ? p.green : c.pick == 2 ? p.blue : p.alpha;
                if (half) {
                    const uint16_t hv = floatToHalf(value);
                    raw.push_back(static_cast<unsigned char>(hv & 0xFF));
                    raw.push_back(static_cast<unsigned char>(hv >> 8));
                } else {
                    unsigned char bytes[4];
                    std::memcpy(bytes, &value, 4);
                    raw.insert(raw.end(), bytes, bytes + 4);
                }
            }
    }
    std::string data(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (compression == 0) return data;
    // The format's zip: bytes split into two halves, then differences.
    shuffled.resize(raw.size());
    const size_t n = raw.size();
    size_t i1 = 0, i2 = (n + 1) / 2;
    for (size_t i = 0; i < n; ++i) shuffled[i % 2 == 0 ? i1++ : i2++] = raw[i];
    for (size_t i = n; i-- > 1;) shuffled[i] = static_cast<unsigned char>(shuffled[i] - shuffled[i - 1] + 128);
    std::string packed = deflate(shuffled, ExrZipLevel, shown);
    return packed.size() < raw.size() ? packed : data;
}

// Every block, compressed on every core as OpenEXR's own writer does; the
// first failure is rethrown once all threads are done.
std::vector<std::string> exrBlocks(const Image& image, const std::vector<ExrChannel>& list, bool half, int compression,
                                   const std::filesystem::path& shown) {
    const int32_t lines = exrLinesPerBlock(compression);
    const int32_t blocks = (image.height() + lines - 1) / lines;
    std::vector<std::string> data(static_cast<size_t>(blocks));
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    std::vector<std::exception_ptr> failures(threads);
    {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                try {
                    std::vector<unsigned char> raw, shuffled;
                    for (int32_t b = int32_t(t); b < blocks; b += int32_t(threads))
                        data[size_t(b)] = exrBlock(image, list, half, compression, b, raw, shuffled, shown);
                } catch (...) {
                    failures[t] = std::current_exception();
                }
            });
        for (std::thread& t : pool) t.join();
    }
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
    return data;
}

// Scanline OpenEXR, the plan's channels premultiplied, half or float,
// uncompressed or zip (one or 16 lines a block): the header, the table of
// block offsets, then the blocks.
std::string encodeExr(const Image& source, const ChannelPlan& plan, bool half, int compression, double aspect,
                      const std::filesystem::path& shown) {
    const Image converted = source.depth() == Depth::Float ? Image() : convertDepth(source, Depth::Float);
    const Image& image = source.depth() == Depth::Float ? source : converted;
    const std::vector<ExrChannel> list = exrChannels(plan);
    std::string out = exrHeader(image, list, half, compression, aspect);
    std::vector<std::string> data = exrBlocks(image, list, half, compression, shown);
    const size_t tableAt = out.size();
    out.append(data.size() * 8, '\0');
    const int32_t lines = exrLinesPerBlock(compression);
    for (size_t b = 0; b < data.size(); ++b) {
        const uint64_t at = out.size();
        std::memcpy(&out[tableAt + b * 8], &at, 8);
        const int32_t y = image.originY + int32_t(b) * lines, size = static_cast<int32_t>(data[b].size());
        putLittle(out, &y, 4);
        putLittle(out, &size, 4);
        out += data[b];
        std::string().swap(data[b]);
    }
    return out;
}

std::string extensionOf(const std::filesystem::path& path) { return lower(path.extension().string()); }

std::string formatOf(const std::filesystem::path& path) {
    const std::string ext = extensionOf(path);
    if (ext == ".exr") return "openexr";
    if (ext == ".png") return "png";
    if (ext == ".jpg" || ext == ".jpeg") return "jpeg";
    throw ImageError(filePrefix(path) + "unsupported output format " +
                     (ext.empty() ? std::string("(the name has no extension)") : "'" + ext + "'") +
                     " (this build of vresk writes .exr, .png and .jpg)");
}

int exrCompression(const std::filesystem::path& path, const WriteOptions& options) {
    std::string name = options.compression;
    const bool asked = !name.empty();
    if (!asked && options.source && options.source->format == "openexr") name = options.source->compression;
    if (name.empty()) name = "zip";
    name = lower(name.substr(0, name.find(':')));
    if (name == "none") return 0;
    if (name == "zips") return 2;
    if (name == "zip") return 3;
    if (asked)
        throw ImageError(filePrefix(path) + "cannot be written with " + name +
                         " compression by this build of vresk (it writes none, zip and zips)");
    // The source's compression, which this build cannot write: said once.
    static bool said = false;
    if (!said) {
        said = true;
        std::fprintf(stderr, "vresk: warning: %swritten with zip compression: this build of vresk does not write %s\n",
                     filePrefix(path).c_str(), name.c_str());
    }
    return 3;
}

// Grey or RGB, 8 bits, as the JPEG writer takes it: the premultiplied colour,
// which is the picture over black where it is not opaque.
std::string encodeJpeg(const Image& image, const ChannelPlan& plan, const WriteOptions& options,
                       const std::filesystem::path& path) {
    const Image converted = image.depth() == Depth::Bits8 ? Image() : convertDepth(image, Depth::Bits8);
    const Image& eight = image.depth() == Depth::Bits8 ? image : converted;
    const size_t count = size_t(eight.width()) * size_t(eight.height()), n = plan.picks.size();
    std::vector<unsigned char> values(count * n);
    const Pixel8* in = eight.data<Pixel8>();
    for (size_t i = 0; i < count; ++i) {
        values[i * n] = in[i].red;
        if (n == 3) {
            values[i * 3 + 1] = in[i].green;
            values[i * 3 + 2] = in[i].blue;
        }
    }
    jpeg::EncodeOptions settings;
    settings.pixelAspect = options.pixelAspect;
    if (options.source && options.source->format == "jpeg" && options.source->attributes)
        settings.subsampling = options.source->attributes->subsampling;
    try {
        return jpeg::encode(values.data(), eight.width(), eight.height(), int(n), settings);
    } catch (const std::runtime_error& e) {
        throw ImageError(filePrefix(path) + "cannot be written: " + e.what());
    }
}

std::string encodePortable(const std::filesystem::path& path, const Image& image, const WriteOptions& options) {
    const std::string format = formatOf(path);
    const StoredChannels* source = options.source ? options.source->attributes.get() : nullptr;
    std::vector<std::string> warnings;
    const ChannelPlan plan = planChannels(path, format, format != "jpeg", source, image, warnings);
    std::string bytes;
    if (format == "png") {
        bytes = encodePng(image, plan.picks, options.pixelAspect, path);
    } else if (format == "openexr") {
        const bool sourceHalf = options.source && options.source->format == "openexr" && options.source->pixelType == "half";
        const bool half = options.type == "half" || (options.type.empty() && sourceHalf);
        bytes = encodeExr(image, plan, half, exrCompression(path, options), options.pixelAspect, path);
    } else {
        bytes = encodeJpeg(image, plan, options, path);
    }
    if (options.warnings) options.warnings->insert(options.warnings->end(), warnings.begin(), warnings.end());
    return bytes;
}

void writePortable(const std::filesystem::path& path, const std::filesystem::path& temp, const Image& image,
                   const WriteOptions& options) {
    const std::string bytes = encodePortable(path, image, options);
    OutFile file(temp, path);
    file.put(bytes.data(), bytes.size());
    file.close();
}

std::string outputFormatPortable(const std::filesystem::path& path) { return formatOf(path); }

std::unique_ptr<ReaderBackend> openPortable(const std::filesystem::path& path, const ReadOptions& options) {
    std::vector<unsigned char> bytes = readWhole(path);
    const std::string format = formatByMagic(bytes);
    if (format == "openexr") return std::make_unique<ExrReader>(path, std::move(bytes), options);
    if (!options.part.empty() || !options.layer.empty())
        throw ImageError(filePrefix(path) + "has no parts or layers to choose (--part and --layer are for OpenEXR)");
    if (format == "png") return std::make_unique<StbReader>(path, std::move(bytes));
    if (format == "jpeg") return std::make_unique<JpegReader>(path, std::move(bytes));
    if (!format.empty())
        throw ImageError(filePrefix(path) + "is a " + format +
                         " file, which this build of vresk does not read (it reads PNG, JPEG and OpenEXR)");
    throw ImageError(filePrefix(path) + "is not an image this build reads (it reads PNG, JPEG and OpenEXR)");
}

void setThreadsPortable(unsigned) {}

std::string pngInMemoryPortable(const Image& image, bool fileDepth) {
    const std::vector<int> rgba{0, 1, 2, 3};
    if (fileDepth || image.depth() == Depth::Bits8) return encodePng(image, rgba, 1.0, "(a PNG in memory)");
    return encodePng(convertDepth(image, Depth::Bits8), rgba, 1.0, "(a PNG in memory)");
}

} // namespace

const ImageCodec* portableImageCodec() {
    static const ImageCodec codec{openPortable, writePortable, encodePortable, outputFormatPortable,
                                  setThreadsPortable, pngInMemoryPortable};
    return &codec;
}

} // namespace vresk
