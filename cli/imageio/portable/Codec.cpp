// Image files where OpenImageIO does not build (Windows): PNG read by
// stb_image, OpenEXR read by tinyexr, PNG and EXR written here on zlib, and
// JPEG read and written by libjpeg-turbo (Jpeg.h). Everything between the
// file's channels and the host's pixels is FileRows.h, which the OpenImageIO codec uses too, so that a
// file gives the same pixels on both systems. What this codec cannot carry
// (text, profiles, attributes; other parts and layers) is named in a warning.
//
// This file is the codec's table: a file read whole and handed to the reader
// its first bytes name, an output encoded by the writer its name asks for.
#include "imageio/ChannelPlan.h"
#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"
#include "imageio/portable/Jpeg.h"
#include "imageio/portable/Portable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vresk::portable {

namespace {

// As the OpenImageIO codec: origins and frames stay well inside 32 bits.
constexpr int64_t MaxOffset = int64_t{1} << 29;
constexpr size_t MaxFileBytes = size_t{4} << 30;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

void checkPlacement(const std::filesystem::path& path, int64_t x, int64_t y, const char* what) {
    if (x < -MaxOffset || x > MaxOffset || y < -MaxOffset || y > MaxOffset)
        throw ImageError(filePrefix(path) + "its " + what + " (" + std::to_string(x) + ", " + std::to_string(y) +
                         ") lies beyond what vresk can place (at most " + std::to_string(MaxOffset) +
                         " from 0 either way)");
}

namespace {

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
    if (format == "openexr") return openExr(path, std::move(bytes), options);
    if (!options.part.empty() || !options.layer.empty())
        throw ImageError(filePrefix(path) + "has no parts or layers to choose (--part and --layer are for OpenEXR)");
    if (format == "png") return openPng(path, std::move(bytes));
    if (format == "jpeg") return openJpeg(path, std::move(bytes));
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

} // namespace vresk::portable

namespace vresk {

const ImageCodec* portableImageCodec() {
    using namespace portable;
    static const ImageCodec codec{openPortable, writePortable, encodePortable, outputFormatPortable,
                                  setThreadsPortable, pngInMemoryPortable};
    return &codec;
}

} // namespace vresk
