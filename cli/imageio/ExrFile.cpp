#include "imageio/DirectCodec.h"
#include "imageio/RowBands.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfTestFile.h>
#include <OpenEXR/ImfThreading.h>
#include <Imath/half.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vresk {

namespace {

// The source's whole header, kept for its output.
struct ExrSource final : DirectSource {
    using DirectSource::DirectSource;
    Imf::Header header;
    bool alpha = false;
};

// What the image module refuses or places with care (beyond 2^29) stays its
// own, so that its messages stay the ones given.
constexpr int64_t MaxOffset = int64_t{1} << 29;

// Rows the written file is decoded again by at a time: many chunks for the
// library's threads, a bounded buffer.
constexpr int32_t CheckRows = 512;

std::atomic<unsigned> threadCount{1};

// The library's pool is started on the first EXR read or written here, not
// before: threads it holds would be address space the image module's pool
// may need (a render of a PNG under a tight limit). It is sized once, for
// all the cores the render has, and shared by the frames in flight: resized
// under a frame's decoding it would wait for it. A system that refuses
// threads leaves the library to work on the caller's.
void startThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        const unsigned wanted = threadCount.load();
        try {
            Imf::setGlobalThreadCount(wanted > 1 ? int(wanted) : 0);
        } catch (const std::exception&) {
            try {
                Imf::setGlobalThreadCount(0);
            } catch (const std::exception&) {
            }
        }
    });
}

constexpr std::array<std::pair<Imf::Compression, const char*>, 10> CompressionNames = {{
    {Imf::NO_COMPRESSION, "none"},
    {Imf::RLE_COMPRESSION, "rle"},
    {Imf::ZIPS_COMPRESSION, "zips"},
    {Imf::ZIP_COMPRESSION, "zip"},
    {Imf::PIZ_COMPRESSION, "piz"},
    {Imf::PXR24_COMPRESSION, "pxr24"},
    {Imf::B44_COMPRESSION, "b44"},
    {Imf::B44A_COMPRESSION, "b44a"},
    {Imf::DWAA_COMPRESSION, "dwaa"},
    {Imf::DWAB_COMPRESSION, "dwab"},
}};

const char* compressionName(Imf::Compression c) {
    for (const auto& [value, name] : CompressionNames)
        if (value == c) return name;
    return nullptr;
}

std::optional<Imf::Compression> compressionNamed(const std::string& name) {
    for (const auto& [value, n] : CompressionNames)
        if (name == n) return value;
    return std::nullopt;
}

bool within(int64_t v) { return v >= -MaxOffset && v <= MaxOffset; }

// The ARGB rows of `first` (floats, or halves of `pixel` bytes), `rowBytes`
// apart, as slices over `window`.
Imf::FrameBuffer argbSlices(unsigned char* first, ptrdiff_t rowBytes, const Imath::Box2i& window, bool alpha,
                            bool fillAlpha, Imf::PixelType type = Imf::FLOAT) {
    Imf::FrameBuffer fb;
    const size_t value = type == Imf::HALF ? sizeof(Imath::half) : sizeof(float);
    const auto slice = [&](size_t offset, double fill) {
        return Imf::Slice::Make(type, first + offset / sizeof(float) * value, window, 4 * value, size_t(rowBytes), 1,
                                1, fill);
    };
    if (alpha || fillAlpha) fb.insert("A", slice(offsetof(PixelFloat, alpha), 1.0));
    fb.insert("R", slice(offsetof(PixelFloat, red), 0.0));
    fb.insert("G", slice(offsetof(PixelFloat, green), 0.0));
    fb.insert("B", slice(offsetof(PixelFloat, blue), 0.0));
    return fb;
}

class ExrReader final : public ReaderBackend {
public:
    ExrReader(std::filesystem::path file, std::unique_ptr<Imf::InputFile> input, std::shared_ptr<ExrSource> source,
              ImageHeader header)
        : path_(std::move(file)), input_(std::move(input)), source_(std::move(source)), header_(std::move(header)) {}
    const ImageHeader& header() const override { return header_; }
    void readInto(void* first, ptrdiff_t rowBytes) override {
        const Imath::Box2i window = input_->header().dataWindow();
        try {
            // A file without alpha is opaque: the library fills it in.
            input_->setFrameBuffer(argbSlices(static_cast<unsigned char*>(first), rowBytes, window, source_->alpha, true));
            input_->readPixels(window.min.y, window.max.y);
        } catch (const std::exception& e) {
            throw ImageError(filePrefix(path_) + "is damaged: " + e.what());
        }
    }

private:
    std::filesystem::path path_;
    std::unique_ptr<Imf::InputFile> input_;
    std::shared_ptr<ExrSource> source_;
    ImageHeader header_;
};

// Exactly R, G, B and perhaps A, of one pixel type (half or float), unsampled.
bool plainColour(const Imf::ChannelList& channels, bool& alpha, Imf::PixelType& type) {
    std::vector<std::string> names;
    std::optional<Imf::PixelType> first;
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        const Imf::Channel& c = it.channel();
        if (c.xSampling != 1 || c.ySampling != 1 || (c.type != Imf::HALF && c.type != Imf::FLOAT)) return false;
        if (first && *first != c.type) return false;
        first = c.type;
        names.emplace_back(it.name());
    }
    alpha = names == std::vector<std::string>{"A", "B", "G", "R"}; // the library keeps them sorted
    if (!alpha && names != std::vector<std::string>{"B", "G", "R"}) return false;
    type = *first;
    return true;
}

// ARGB in halves, as the library writes a half file: it takes the file's own
// type only. Rounded to nearest as the image module's conversion rounds.
struct HalfPixel {
    Imath::half alpha, red, green, blue;
};

PixelStore<HalfPixel> toHalves(const Image& image) {
    PixelStore<HalfPixel> out(size_t(image.width()) * size_t(image.height()));
    const int32_t height = image.height(), width = image.width();
    const auto rows = [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const PixelFloat* in = image.row<PixelFloat>(y);
            HalfPixel* o = out.data() + size_t(y) * size_t(width);
            for (int32_t x = 0; x < width; ++x) {
                o[x].alpha = Imath::half(in[x].alpha);
                o[x].red = Imath::half(in[x].red);
                o[x].green = Imath::half(in[x].green);
                o[x].blue = Imath::half(in[x].blue);
            }
        }
    };
    inRowBands(height, threadCount.load(), 64, rows);
    return out;
}

bool startsWithExrMagic(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char magic[4] = {};
    const bool read = ::read(fd, magic, sizeof magic) == ssize_t(sizeof magic);
    ::close(fd);
    return read && magic[0] == 0x76 && magic[1] == 0x2f && magic[2] == 0x31 && magic[3] == 0x01;
}

// The temporary file as OpenEXR writes it: every write through our own
// descriptor, checked. A failed write is remembered and the library told it
// succeeded, so that it finishes the file; nothing of it is kept.
class CheckedStream final : public Imf::OStream {
public:
    explicit CheckedStream(const std::filesystem::path& temp) : Imf::OStream(temp.c_str()) {
        fd_ = ::open(temp.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) error_ = errno;
    }
    ~CheckedStream() override { close(); }
    CheckedStream(const CheckedStream&) = delete;
    CheckedStream& operator=(const CheckedStream&) = delete;

    void write(const char c[], int n) override {
        const size_t size = size_t(std::max(n, 0));
        if (!error_ && fd_ >= 0) error_ = writeAt(fd_, c, size, pos_);
        pos_ += size;
        end_ = std::max(end_, pos_);
        if (end_ - queued_ >= WritebackBytes) startWriteback();
    }
    uint64_t tellp() override { return pos_; }
    void seekp(uint64_t pos) override { pos_ = pos; }

    void close() {
        if (fd_ >= 0) startWriteback();
        if (fd_ >= 0 && ::close(fd_) != 0 && !error_) error_ = errno;
        fd_ = -1;
    }
    int error() const { return error_; }
    uint64_t end() const { return end_; }

private:
    // What is written goes on its way to the disk while the rest is encoded,
    // so that the flush before the file is kept waits for little. Only a
    // request: the flush says whether the disk took it.
    static constexpr uint64_t WritebackBytes = uint64_t{8} << 20;
    void startWriteback() {
#if defined(SYNC_FILE_RANGE_WRITE)
        if (end_ > queued_ && !error_)
            (void)::sync_file_range(fd_, off_t(queued_), off_t(end_ - queued_), SYNC_FILE_RANGE_WRITE);
#endif
        queued_ = end_;
    }

    int fd_ = -1;
    int error_ = 0;
    uint64_t pos_ = 0;
    uint64_t end_ = 0;
    uint64_t queued_ = 0; // written up to here has been sent on its way
};

// The compression a name asks for ("zip", "dwaa:60", ...), set on `header`.
// The library writes its default DWA level unless told; the level also goes
// into the file, where readers find it.
void setCompression(Imf::Header& header, const std::string& asked, const std::filesystem::path& path) {
    const size_t colon = asked.find(':');
    const std::string name = asked.substr(0, colon);
    const std::optional<Imf::Compression> c = compressionNamed(name);
    if (!c) throw ImageError(filePrefix(path) + "cannot be written: unknown compression '" + asked + "'");
    header.compression() = *c;
    std::optional<double> level;
    if (colon != std::string::npos) {
        try {
            level = std::stod(asked.substr(colon + 1));
        } catch (const std::exception&) {
            throw ImageError(filePrefix(path) + "cannot be written: compression level '" + asked + "' is not a number");
        }
    }
    const bool dwa = *c == Imf::DWAA_COMPRESSION || *c == Imf::DWAB_COMPRESSION;
    if (dwa) {
        if (level) header.dwaCompressionLevel() = float(*level);
        header.insert("dwaCompressionLevel", Imf::FloatAttribute(header.dwaCompressionLevel()));
    } else {
        header.erase("dwaCompressionLevel");
        if (level && (*c == Imf::ZIP_COMPRESSION || *c == Imf::ZIPS_COMPRESSION))
            header.zipCompressionLevel() = int(*level);
    }
}

// The source's compression, with the level its file names.
std::string sourceCompression(const ImageInfo& source, const ExrSource& exr) {
    std::string name = source.compression;
    if (name == "dwaa" || name == "dwab")
        if (const auto* level = exr.header.findTypedAttribute<Imf::FloatAttribute>("dwaCompressionLevel"))
            name += ":" + std::to_string(int(std::lround(level->value())));
    return name;
}

// What was written must be what a reader finds: the whole size on the disk,
// and a file that opens as the image written and decodes to its last pixel.
// `room`, when it holds the whole window in the file's type (the halves just
// written, no longer needed), is decoded into in one pass on every thread;
// otherwise the file is decoded in strips of a buffer of its own.
void verifyWritten(const std::filesystem::path& path, const std::filesystem::path& temp, const Imf::Header& written,
                   uint64_t bytes, unsigned char* room, size_t roomBytes) {
    const auto broken = [&](const std::string& why) { return notWhole(path, why); };
    checkSizeOnDisk(path, temp, bytes);
    try {
        Imf::InputFile in(temp.c_str());
        const Imath::Box2i w = in.header().dataWindow(), expected = written.dataWindow();
        int channels = 0;
        for (auto it = in.header().channels().begin(); it != in.header().channels().end(); ++it) ++channels;
        int expectedChannels = 0;
        for (auto it = written.channels().begin(); it != written.channels().end(); ++it) ++expectedChannels;
        if (w != expected || channels != expectedChannels)
            throw broken("it reads back as " + std::to_string(w.max.x - w.min.x + 1) + "x" +
                         std::to_string(w.max.y - w.min.y + 1) + " with " + std::to_string(channels) + " channels");
        // Decoded in the file's own type: nothing is converted, only checked.
        const Imf::PixelType type = written.channels().begin().channel().type;
        const size_t pixel = type == Imf::HALF ? sizeof(HalfPixel) : sizeof(PixelFloat);
        const int32_t width = w.max.x - w.min.x + 1, height = w.max.y - w.min.y + 1;
        const bool whole = room && roomBytes >= size_t(width) * size_t(height) * pixel;
        const int32_t rows = whole ? height : std::min(CheckRows, height);
        PixelStore<unsigned char> strip(whole ? 0 : size_t(width) * size_t(rows) * pixel);
        unsigned char* into = whole ? room : strip.data();
        for (int32_t y = w.min.y; y <= w.max.y; y += rows) {
            const int32_t last = std::min(w.max.y, y + rows - 1);
            const Imath::Box2i band(Imath::V2i(w.min.x, y), Imath::V2i(w.max.x, last));
            in.setFrameBuffer(argbSlices(into, ptrdiff_t(width) * ptrdiff_t(pixel), band, true, false, type));
            in.readPixels(y, last);
        }
    } catch (const ImageError&) {
        throw;
    } catch (const std::exception& e) {
        throw broken(e.what());
    }
}

std::unique_ptr<ReaderBackend> openExr(const std::filesystem::path& path, const ReadOptions&) {
    if (!startsWithExrMagic(path)) return nullptr;
    try {
        bool tiled = false, deep = false, multiPart = false;
        if (!Imf::isOpenExrFile(path.c_str(), tiled, deep, multiPart) || tiled || deep || multiPart) return nullptr;
        startThreads();
        auto input = std::make_unique<Imf::InputFile>(path.c_str());
        const Imf::Header& h = input->header();
        auto source = std::make_shared<ExrSource>(exrFileCodec);
        Imf::PixelType type = Imf::HALF;
        const char* compression = compressionName(h.compression());
        if (!compression || !plainColour(h.channels(), source->alpha, type)) return nullptr;
        const Imath::Box2i dw = h.dataWindow(), disp = h.displayWindow();
        const int64_t width = int64_t(dw.max.x) - dw.min.x + 1, height = int64_t(dw.max.y) - dw.min.y + 1;
        const int64_t frameWidth = int64_t(disp.max.x) - disp.min.x + 1, frameHeight = int64_t(disp.max.y) - disp.min.y + 1;
        if (!checkImageSize(width, height).empty() || !within(dw.min.x) || !within(dw.min.y) || !within(disp.min.x) ||
            !within(disp.min.y) || !within(frameWidth) || !within(frameHeight) || frameWidth <= 0 || frameHeight <= 0)
            return nullptr;
        ImageHeader header;
        header.width = int32_t(width);
        header.height = int32_t(height);
        header.originX = dw.min.x;
        header.originY = dw.min.y;
        header.frame = {disp.min.x, disp.min.y, disp.max.x + 1, disp.max.y + 1};
        header.depth = Depth::Float;
        // The library's line buffers, one chunk per thread at most.
        header.decodeBytes = uint64_t(width) * uint64_t(std::min<int64_t>(height, 128)) * 4 * sizeof(float);
        header.info.format = "openexr";
        header.info.pixelType = type == Imf::HALF ? "half" : "float";
        header.info.compression = compression;
        header.info.pixelAspect = filePixelAspect(double(h.pixelAspectRatio()));
        source->header = h;
        header.info.direct = source;
        return std::make_unique<ExrReader>(path, std::move(input), std::move(source), std::move(header));
    } catch (const std::exception&) {
        return nullptr; // the module reads it, or says why it cannot
    }
}

std::vector<std::string> writeExr(const std::filesystem::path& path, const std::filesystem::path& temp,
                                  const Image& image, const WriteOptions& options) {
    const ImageInfo& info = *options.source;
    const auto& source = static_cast<const ExrSource&>(*info.direct);
    // Integer pixels (a --depth asked of the render) are widened with the
    // scaling every other depth conversion here uses.
    std::optional<Image> widened;
    if (image.depth() != Depth::Float) widened = convertDepth(image, Depth::Float);
    const Image& pixels = widened ? *widened : image;

    std::vector<std::string> warnings;
    bool alpha = source.alpha;
    if (!alpha && !opaqueInFile(pixels)) {
        alpha = true;
        warnings.push_back(madeTransparent(path));
    }
    const Imf::PixelType type = options.type == "half"    ? Imf::HALF
                                : options.type == "float" ? Imf::FLOAT
                                : info.pixelType == "half" ? Imf::HALF
                                                           : Imf::FLOAT;
    Imf::Header header = source.header;
    const Imath::Box2i window(Imath::V2i(pixels.originX, pixels.originY),
                              Imath::V2i(pixels.originX + pixels.width() - 1, pixels.originY + pixels.height() - 1));
    const Bounds f = pixels.frame.width() > 0 && pixels.frame.height() > 0 ? pixels.frame : pixels.bounds();
    header.dataWindow() = window;
    header.displayWindow() = Imath::Box2i(Imath::V2i(f.left, f.top), Imath::V2i(f.right - 1, f.bottom - 1));
    header.pixelAspectRatio() = float(options.pixelAspect);
    header.erase("chunkCount");
    Imf::ChannelList channels;
    for (const char* name : {"R", "G", "B"}) channels.insert(name, Imf::Channel(type));
    if (alpha) channels.insert("A", Imf::Channel(type));
    header.channels() = channels;
    setCompression(header, options.compression.empty() ? sourceCompression(info, source) : options.compression, path);

    const auto failed = [&](int error) { return notWritten(path, error); };
    startThreads();
    CheckedStream stream(temp);
    if (stream.error()) throw failed(stream.error());
    PixelStore<HalfPixel> halves;
    try {
        Imf::OutputFile out(stream, header);
        if (type == Imf::HALF) {
            halves = toHalves(pixels);
            out.setFrameBuffer(argbSlices(reinterpret_cast<unsigned char*>(halves.data()),
                                          ptrdiff_t(pixels.width()) * ptrdiff_t(sizeof(HalfPixel)), window, alpha,
                                          false, Imf::HALF));
            out.writePixels(pixels.height());
        } else {
            // The pixels as they lie, alpha first: EXR names its channels.
            out.setFrameBuffer(argbSlices(static_cast<unsigned char*>(const_cast<void*>(pixels.bytes())),
                                          ptrdiff_t(pixels.rowBytes()), window, alpha, false));
            out.writePixels(pixels.height());
        }
    } catch (const std::exception& e) {
        stream.close();
        // The disk's word first: the library's complaint about it is vaguer.
        if (stream.error()) throw failed(stream.error());
        std::string why = e.what();
        for (size_t at; (at = why.find(temp.string())) != std::string::npos;)
            why.replace(at, temp.string().size(), path.string());
        throw ImageError(filePrefix(path) + "cannot be written: " + why);
    }
    stream.close();
    if (stream.error()) throw failed(stream.error());
    verifyWritten(path, temp, header, stream.end(), reinterpret_cast<unsigned char*>(halves.data()),
                  halves.size() * sizeof(HalfPixel));
    return warnings;
}

} // namespace

const DirectCodec exrFileCodec{"openexr", {".exr", nullptr}, openExr, writeExr,
                               [](unsigned threads) { threadCount = threads; }};

} // namespace vresk
