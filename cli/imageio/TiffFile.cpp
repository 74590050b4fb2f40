// TIFF files read and written by libtiff, without the image module: an 8- or
// 16-bit or float RGB or RGBA file, in strips or tiles, uncompressed or LZW,
// zip or PackBits, that goes back out as a TIFF. Its strips or tiles are
// independent, so they are decoded and encoded on every core, each thread
// with a libtiff handle of its own; the directory is written by libtiff.
// The file goes out as the image module writes a TIFF (32 rows a strip or the
// source's tiles, its predictor, associated alpha, the tags it keeps), with
// the same pixels. A file with anything else in it (other tags, Exif beyond
// its colour space, an orientation, an offset, pages, planes, inks, grey) is
// left to the module.
#include "imageio/ChannelPlan.h"
#include "imageio/DirectCodec.h"
#include "imageio/FileRows.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vresk {

namespace {

// The image module's rows a strip and zip level, kept so that a file comes
// back laid out as it would from there.
constexpr uint32_t RowsPerStrip = 32;
constexpr int ZipLevel = 6;
// A strip or tile larger than this is not the common file this is for.
constexpr uint64_t MaxChunkBytes = uint64_t{1} << 30;

constexpr uint16_t ExifColourSpace = 40961;

std::atomic<unsigned> threadCount{1};

// Tags written again from the image, or kept as they are (strings, below),
// or dropped as the image module drops them (pages, chromaticities).
constexpr std::array<uint16_t, 29> KnownTags = {
    TIFFTAG_SUBFILETYPE,     TIFFTAG_IMAGEWIDTH,     TIFFTAG_IMAGELENGTH,  TIFFTAG_BITSPERSAMPLE,
    TIFFTAG_COMPRESSION,     TIFFTAG_PHOTOMETRIC,    TIFFTAG_FILLORDER,    TIFFTAG_STRIPOFFSETS,
    TIFFTAG_ORIENTATION,     TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_ROWSPERSTRIP, TIFFTAG_STRIPBYTECOUNTS,
    TIFFTAG_XRESOLUTION,     TIFFTAG_YRESOLUTION,    TIFFTAG_PLANARCONFIG, TIFFTAG_RESOLUTIONUNIT,
    TIFFTAG_PREDICTOR,       TIFFTAG_TILEWIDTH,      TIFFTAG_TILELENGTH,   TIFFTAG_TILEOFFSETS,
    TIFFTAG_TILEBYTECOUNTS,  TIFFTAG_EXTRASAMPLES,   TIFFTAG_SAMPLEFORMAT, TIFFTAG_PAGENAME,
    TIFFTAG_PAGENUMBER,      TIFFTAG_WHITEPOINT,     TIFFTAG_PRIMARYCHROMATICITIES,
    TIFFTAG_EXIFIFD,         TIFFTAG_DATETIME,
};
// Text the image module carries from a TIFF to a TIFF.
constexpr std::array<uint16_t, 8> KeptStrings = {
    TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,         TIFFTAG_MODEL,
    TIFFTAG_SOFTWARE,     TIFFTAG_ARTIST,           TIFFTAG_HOSTCOMPUTER, TIFFTAG_COPYRIGHT,
};

struct Compression {
    uint16_t code;
    const char* name; // the image module's
};
constexpr std::array<Compression, 4> Compressions = {{
    {COMPRESSION_NONE, "none"},
    {COMPRESSION_LZW, "lzw"},
    {COMPRESSION_ADOBE_DEFLATE, "zip"},
    {COMPRESSION_PACKBITS, "packbits"},
}};

// What of the source goes out with its pixels.
struct TiffSource final : DirectSource {
    TiffSource() : DirectSource(tiffFileCodec) {}
    bool alpha = false;
    std::vector<std::pair<uint16_t, std::string>> strings; // in KeptStrings' order
    std::string dateTime;                                   // empty: the time of writing, as the module
    bool resolution = false;
    float xResolution = 0, yResolution = 0;
    bool unit = false;
    uint16_t resolutionUnit = RESUNIT_INCH;
    bool exif = false;
    uint16_t colourSpace = 1;
    uint32_t tileWidth = 0, tileHeight = 0;
};

// How the pixels are stored.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 8;
    uint16_t samples = 3;
    bool isFloat = false;
    bool straight = false; // alpha stored unassociated
    uint16_t compression = COMPRESSION_NONE;
    uint32_t tileWidth = 0, tileHeight = 0; // 0: strips
    uint32_t rowsPerStrip = 0;

    bool tiled() const { return tileWidth > 0; }
    uint32_t across() const { return tiled() ? (width + tileWidth - 1) / tileWidth : 1; }
    uint32_t chunks() const {
        return tiled() ? across() * ((height + tileHeight - 1) / tileHeight)
                       : (height + rowsPerStrip - 1) / rowsPerStrip;
    }
    size_t sampleBytes() const { return bits / 8; }
    // Values in one chunk as decoded: a tile whole, a strip's rows.
    size_t chunkValues() const {
        return (tiled() ? size_t(tileWidth) * tileHeight : size_t(width) * rowsPerStrip) * samples;
    }
};

// libtiff's messages for one handle, kept instead of printed.
struct Messages {
    std::string first;
};
// libtiff's own format string, checked as such.
__attribute__((format(printf, 4, 0))) int keepError(TIFF*, void* user, const char* module, const char* format,
                                                    va_list args) {
    auto* m = static_cast<Messages*>(user);
    if (m->first.empty()) {
        std::array<char, 512> text{};
        std::vsnprintf(text.data(), text.size(), format, args);
        m->first = module && *module ? std::string(module) + ": " + text.data() : std::string(text.data());
    }
    return 1;
}
int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Where a handle reads and writes: bytes in memory (read in place, or grown
// by writes) or our own descriptor, every write checked. A failed write is
// remembered and the library told it succeeded, so that it finishes; the
// file is not kept.
struct Io {
    const unsigned char* in = nullptr; // read only, mapped
    std::string* out = nullptr;        // grown by writes
    int fd = -1;                       // a file, written with writeAt
    uint64_t size = 0;
    uint64_t at = 0;
    int error = 0;
};

tmsize_t ioRead(thandle_t h, void* buffer, tmsize_t n) {
    Io& io = *static_cast<Io*>(h);
    if (n <= 0) return 0;
    if (io.fd >= 0) {
        const ssize_t r = ::pread(io.fd, buffer, size_t(n), off_t(io.at));
        if (r < 0) return -1;
        io.at += uint64_t(r);
        return r;
    }
    const unsigned char* base = io.in ? io.in : reinterpret_cast<const unsigned char*>(io.out->data());
    const uint64_t left = io.at < io.size ? io.size - io.at : 0;
    const size_t k = size_t(std::min<uint64_t>(left, uint64_t(n)));
    std::memcpy(buffer, base + io.at, k);
    io.at += k;
    return tmsize_t(k);
}
tmsize_t ioWrite(thandle_t h, void* buffer, tmsize_t n) {
    Io& io = *static_cast<Io*>(h);
    if (n <= 0) return 0;
    if (io.in) return -1;
    if (io.fd >= 0) {
        if (!io.error) io.error = writeAt(io.fd, buffer, size_t(n), io.at);
    } else {
        // Mostly appended: what is appended is not zeroed first.
        if (io.at == io.out->size()) {
            io.out->append(static_cast<const char*>(buffer), size_t(n));
        } else {
            if (io.out->size() < io.at + uint64_t(n)) io.out->resize(size_t(io.at + uint64_t(n)));
            std::memcpy(io.out->data() + io.at, buffer, size_t(n));
        }
    }
    io.at += uint64_t(n);
    io.size = std::max(io.size, io.at);
    return n;
}
toff_t ioSeek(thandle_t h, toff_t offset, int whence) {
    Io& io = *static_cast<Io*>(h);
    const uint64_t base = whence == SEEK_CUR ? io.at : whence == SEEK_END ? io.size : 0;
    io.at = base + offset;
    return io.at;
}
int ioClose(thandle_t) { return 0; }
toff_t ioSize(thandle_t h) { return static_cast<Io*>(h)->size; }
int ioMap(thandle_t h, void** base, toff_t* size) {
    const Io& io = *static_cast<Io*>(h);
    if (!io.in) return 0;
    *base = const_cast<unsigned char*>(io.in);
    *size = io.size;
    return 1;
}
void ioUnmap(thandle_t, void*, toff_t) {}

// One libtiff handle on an Io, closed on every way out.
class Handle {
public:
    Handle(const char* mode, Io& io) : io_(io) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) throw std::bad_alloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &messages_);
        TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
        tiff_ = TIFFClientOpenExt("tiff", mode, &io, ioRead, ioWrite, ioSeek, ioClose, ioSize, ioMap, ioUnmap,
                                  options);
        TIFFOpenOptionsFree(options);
    }
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    TIFF* get() const { return tiff_; }
    explicit operator bool() const { return tiff_ != nullptr; }
    // What went wrong, in libtiff's words or the system's.
    std::string error() const {
        if (io_.error) return std::strerror(io_.error);
        return messages_.first.empty() ? "libtiff refused it" : messages_.first;
    }
    bool failed() const { return io_.error != 0 || !messages_.first.empty(); }
    void close() {
        if (tiff_) TIFFClose(tiff_);
        tiff_ = nullptr;
    }

private:
    Io& io_;
    Messages messages_;
    TIFF* tiff_ = nullptr;
};

uint32_t partsFor(uint32_t chunks) {
    return std::clamp<uint32_t>(threadCount.load(), 1, std::max<uint32_t>(1, chunks));
}

// Decodes every strip or tile of the TIFF in `bytes` in parallel, each part
// of them on its own handle, and gives each chunk's values (the file's own
// type, host-endian) to use(chunk, values). The first failure's words, or
// empty.
template <class T, class Use>
std::string decodeChunks(const FileBytes& bytes, const Layout& layout, Use&& use) {
    const uint32_t chunks = layout.chunks(), parts = partsFor(chunks);
    std::vector<std::string> errors(parts);
    // Each thread takes the next chunk left: a thread the machine holds
    // back leaves its share to the others.
    std::atomic<uint32_t> next{0};
    onThreads(parts, [&](uint32_t part) {
        try {
            Io io{bytes.data(), nullptr, -1, bytes.size()};
            Handle h("r", io); // mapped: strips are read in place
            if (!h) {
                errors[part] = h.error();
                return;
            }
            std::vector<T> values(layout.chunkValues());
            const tmsize_t want = tmsize_t(values.size() * sizeof(T));
            for (uint32_t c; (c = next++) < chunks;) {
                const tmsize_t got = layout.tiled() ? TIFFReadEncodedTile(h.get(), c, values.data(), want)
                                                    : TIFFReadEncodedStrip(h.get(), c, values.data(), want);
                const uint32_t rows = layout.tiled() ? layout.tileHeight
                                                     : std::min(layout.rowsPerStrip, layout.height - c * layout.rowsPerStrip);
                const tmsize_t whole =
                    layout.tiled() ? want : tmsize_t(size_t(rows) * layout.width * layout.samples * sizeof(T));
                if (got != whole || h.failed()) {
                    errors[part] = got < 0 || h.failed() ? h.error() : "a strip or tile is shorter than its rows";
                    next = chunks;
                    return;
                }
                use(c, values.data());
            }
        } catch (const std::bad_alloc&) {
            errors[part] = "out of memory";
        }
    });
    for (const std::string& e : errors)
        if (!e.empty()) return e;
    return {};
}

// The first directory's entries, as the file has them: tag, type, count and
// the value or offset field. False where the file is not a classic TIFF with
// one directory whose entries lie inside it.
struct Entry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    uint32_t value = 0;   // as a 32-bit word of the file's order
    uint16_t value16 = 0; // its first 16 bits, for a SHORT held in place
};

bool entriesAt(const FileBytes& b, uint32_t offset, bool big, std::vector<Entry>& out,
               uint32_t* next) {
    const auto u16 = [&](size_t at) {
        return big ? uint16_t(b[at] << 8 | b[at + 1]) : uint16_t(b[at] | b[at + 1] << 8);
    };
    const auto u32 = [&](size_t at) {
        return big ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]
                   : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    };
    if (uint64_t(offset) + 2 > b.size()) return false;
    const uint16_t count = u16(offset);
    const uint64_t end = uint64_t(offset) + 2 + uint64_t(count) * 12 + 4;
    if (end > b.size()) return false;
    for (uint16_t i = 0; i < count; ++i) {
        const size_t at = size_t(offset) + 2 + size_t(i) * 12;
        out.push_back({u16(at), u16(at + 2), u32(at + 4), u32(at + 8), u16(at + 8)});
    }
    if (next) *next = u32(size_t(end) - 4);
    return true;
}

// Whether the directory holds only what is kept here: known tags, an Exif
// directory with its colour space alone, one image.
bool onlyKnownTags(const FileBytes& b, TiffSource& source) {
    if (b.size() < 8) return false;
    const bool big = b[0] == 'M';
    if (!(b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) && !(big && b[1] == 'M' && b[2] == 0 && b[3] == 42))
        return false; // BigTIFF and anything else: the module's
    std::vector<Entry> entries;
    uint32_t next = 0;
    const uint32_t first = big ? uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7]
                               : uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    if (!entriesAt(b, first, big, entries, &next) || next != 0) return false; // pages: the module chooses
    for (const Entry& e : entries) {
        const bool known = std::find(KnownTags.begin(), KnownTags.end(), e.tag) != KnownTags.end() ||
                           std::find(KeptStrings.begin(), KeptStrings.end(), e.tag) != KeptStrings.end();
        if (!known) return false;
        if (e.tag == TIFFTAG_SUBFILETYPE && e.value != 0) return false;
        if (e.tag == TIFFTAG_EXIFIFD) {
            std::vector<Entry> exif;
            if ((e.type != TIFF_LONG && e.type != TIFF_IFD) || e.count != 1 ||
                !entriesAt(b, e.value, big, exif, nullptr) || exif.size() != 1)
                return false;
            const Entry& space = exif.front();
            if (space.tag != ExifColourSpace || space.type != TIFF_SHORT || space.count != 1) return false;
            source.exif = true;
            source.colourSpace = space.value16;
        }
    }
    const auto has = [&](uint16_t tag) {
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.tag == tag; });
    };
    source.resolution = has(TIFFTAG_XRESOLUTION);
    source.unit = has(TIFFTAG_RESOLUTIONUNIT);
    // Half a resolution, or a unit without one: the module's to read.
    return has(TIFFTAG_XRESOLUTION) == has(TIFFTAG_YRESOLUTION) && (!source.unit || source.resolution);
}

// The layout when the directory is one kept here.
bool readLayout(TIFF* t, Layout& l, TiffSource& source) {
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, predictor = PREDICTOR_NONE;
    uint16_t orientation = ORIENTATION_TOPLEFT, fill = FILLORDER_MSB2LSB;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height) ||
        !TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l.compression);
    if (!std::any_of(Compressions.begin(), Compressions.end(), [&](const Compression& c) { return c.code == l.compression; }))
        return false;
    // Only the codecs that have one know the predictor's tag.
    if (l.compression == COMPRESSION_LZW || l.compression == COMPRESSION_ADOBE_DEFLATE)
        TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill);
    if (photometric != PHOTOMETRIC_RGB || planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT ||
        fill != FILLORDER_MSB2LSB || (l.samples != 3 && l.samples != 4))
        return false;
    l.isFloat = format == SAMPLEFORMAT_IEEEFP;
    const bool integer = format == SAMPLEFORMAT_UINT && (l.bits == 8 || l.bits == 16);
    if (!integer && !(l.isFloat && l.bits == 32)) return false;
    if (predictor != PREDICTOR_NONE && predictor != (l.isFloat ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL))
        return false;
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    if (extraCount != l.samples - 3) return false;
    if (l.samples == 4) {
        // Unspecified extra samples are the module's to guess at.
        if (extra[0] != EXTRASAMPLE_ASSOCALPHA && extra[0] != EXTRASAMPLE_UNASSALPHA) return false;
        l.straight = extra[0] == EXTRASAMPLE_UNASSALPHA;
    }
    source.alpha = l.samples == 4;
    if (TIFFIsTiled(t)) {
        if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &l.tileWidth) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &l.tileHeight) ||
            l.tileWidth == 0 || l.tileHeight == 0 || uint64_t(TIFFTileSize64(t)) > MaxChunkBytes)
            return false;
        source.tileWidth = l.tileWidth;
        source.tileHeight = l.tileHeight;
    } else {
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &l.rowsPerStrip);
        l.rowsPerStrip = std::clamp<uint32_t>(l.rowsPerStrip, 1, std::max<uint32_t>(1, l.height));
        if (uint64_t(TIFFStripSize64(t)) > MaxChunkBytes ||
            TIFFNumberOfStrips(t) != (l.height + l.rowsPerStrip - 1) / l.rowsPerStrip)
            return false;
    }
    if (l.chunkValues() * l.sampleBytes() > MaxChunkBytes) return false;
    for (const uint16_t tag : KeptStrings) {
        const char* text = nullptr;
        if (TIFFGetField(t, tag, &text) && text) source.strings.emplace_back(tag, text);
    }
    const char* date = nullptr;
    if (TIFFGetField(t, TIFFTAG_DATETIME, &date) && date) source.dateTime = date;
    if (source.resolution &&
        (!TIFFGetField(t, TIFFTAG_XRESOLUTION, &source.xResolution) ||
         !TIFFGetField(t, TIFFTAG_YRESOLUTION, &source.yResolution) || !(source.xResolution > 0) ||
         !(source.yResolution > 0)))
        return false;
    if (source.unit) TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &source.resolutionUnit);
    return true;
}

class TiffReader final : public ReaderBackend {
public:
    TiffReader(std::filesystem::path file, FileBytes bytes, Layout layout, ImageHeader header)
        : path_(std::move(file)), bytes_(std::move(bytes)), layout_(layout), header_(std::move(header)) {}
    const ImageHeader& header() const override { return header_; }
    void readInto(void* first, ptrdiff_t rowBytes) override {
        auto* rows = static_cast<unsigned char*>(first);
        std::string why;
        if (layout_.isFloat) why = decode<float, PixelFloat>(rows, rowBytes);
        else if (layout_.bits == 16) why = decode<uint16_t, Pixel16>(rows, rowBytes);
        else why = decode<uint8_t, Pixel8>(rows, rowBytes);
        if (!why.empty()) throw ImageError(filePrefix(path_) + "is damaged: " + why);
    }

private:
    std::filesystem::path path_;
    FileBytes bytes_;
    Layout layout_;
    ImageHeader header_;

    template <class T, class P> std::string decode(unsigned char* first, ptrdiff_t rowBytes) const {
        const Layout& l = layout_;
        const std::array<int, 4> at = {0, 1, 2, l.samples == 4 ? 3 : -1};
        const auto row = [&](uint32_t y) { return reinterpret_cast<P*>(first + ptrdiff_t(y) * rowBytes); };
        return decodeChunks<T>(bytes_, l, [&](uint32_t c, const T* values) {
            if (l.tiled()) {
                const uint32_t x0 = c % l.across() * l.tileWidth, y0 = c / l.across() * l.tileHeight;
                const uint32_t w = std::min(l.tileWidth, l.width - x0), y1 = std::min(l.height, y0 + l.tileHeight);
                for (uint32_t y = y0; y < y1; ++y)
                    assembleRow(values + size_t(y - y0) * l.tileWidth * l.samples, l.samples, at, false, l.straight,
                                row(y) + x0, int32_t(w));
            } else {
                const uint32_t y0 = c * l.rowsPerStrip, y1 = std::min(l.height, y0 + l.rowsPerStrip);
                for (uint32_t y = y0; y < y1; ++y)
                    assembleRow(values + size_t(y - y0) * l.width * l.samples, l.samples, at, false, l.straight,
                                row(y), int32_t(l.width));
            }
        });
    }
};

const char* compressionName(uint16_t code) {
    for (const Compression& c : Compressions)
        if (c.code == code) return c.name;
    return "none";
}

std::unique_ptr<ReaderBackend> openTiff(const std::filesystem::path& path, const ReadOptions&) {
    {
        // The first bytes decide before the whole file is read.
        std::array<unsigned char, 4> magic{};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        const bool read = ::read(fd, magic.data(), magic.size()) == ssize_t(magic.size());
        ::close(fd);
        if (!read || !((magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M'))) return nullptr;
    }
    FileBytes bytes = readWholeFile(path);
    auto source = std::make_shared<TiffSource>();
    if (!onlyKnownTags(bytes, *source)) return nullptr;
    Layout layout;
    {
        Io io{bytes.data(), nullptr, -1, bytes.size()};
        Handle h("r", io);
        if (!h || !readLayout(h.get(), layout, *source) || h.failed()) return nullptr;
    }
    if (!checkImageSize(layout.width, layout.height).empty()) return nullptr;
    ImageHeader header;
    header.width = int32_t(layout.width);
    header.height = int32_t(layout.height);
    header.frame = {0, 0, header.width, header.height};
    header.depth = layout.isFloat ? Depth::Float : layout.bits == 16 ? Depth::Bits16 : Depth::Bits8;
    header.decodeBytes = bytes.size() + uint64_t(partsFor(layout.chunks())) * layout.chunkValues() * layout.sampleBytes();
    header.info.format = "tiff";
    header.info.pixelType = layout.isFloat ? "float" : layout.bits == 16 ? "uint16" : "uint8";
    header.info.compression = compressionName(layout.compression);
    header.info.tileWidth = int32_t(layout.tileWidth);
    header.info.tileHeight = int32_t(layout.tileHeight);
    if (source->resolution) header.info.pixelAspect = filePixelAspect(double(source->yResolution / source->xResolution));
    header.info.direct = source;
    return std::make_unique<TiffReader>(path, std::move(bytes), layout, std::move(header));
}

// The compression a name asks for ("zip", "zip:9", "lzw", ...) and its level.
std::pair<uint16_t, int> compressionNamed(const std::string& asked, const std::filesystem::path& path) {
    const size_t colon = asked.find(':');
    const std::string name = asked.substr(0, colon);
    for (const Compression& c : Compressions) {
        if (name != c.name) continue;
        int level = ZipLevel;
        if (colon != std::string::npos && c.code == COMPRESSION_ADOBE_DEFLATE) {
            try {
                level = std::clamp(std::stoi(asked.substr(colon + 1)), 1, 9);
            } catch (const std::exception&) {
                throw ImageError(filePrefix(path) + "cannot be written: compression level '" + asked +
                                 "' is not a number");
            }
        }
        return {c.code, level};
    }
    throw ImageError(filePrefix(path) + "cannot be written: unknown compression '" + asked + "'");
}

// What the written file is: its layout and tags.
struct Written {
    Layout layout;
    uint16_t predictor = PREDICTOR_NONE;
    int level = ZipLevel;
};

// The fields every handle that writes the pixels shares.
void setPixelFields(TIFF* t, const Written& w) {
    const Layout& l = w.layout;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (w.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, w.predictor);
    if (l.samples == 4) {
        const uint16_t associated = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &associated);
    }
    if (l.tiled()) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, l.tileWidth);
        TIFFSetField(t, TIFFTAG_TILELENGTH, l.tileHeight);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
    }
}

// One chunk of the image as the file stores it: premultiplied, R, G, B (and
// A), a tile's columns past the image's edge left 0.
template <class P, class T> void chunkValues(const Image& image, const Layout& l, uint32_t c, T* out) {
    const bool alpha = l.samples == 4;
    uint32_t x0 = 0, y0 = 0, w = l.width, rows = 0, stride = l.width;
    if (l.tiled()) {
        x0 = c % l.across() * l.tileWidth;
        y0 = c / l.across() * l.tileHeight;
        w = std::min(l.tileWidth, l.width - x0);
        rows = std::min(l.tileHeight, l.height - y0);
        stride = l.tileWidth;
        std::fill(out, out + l.chunkValues(), T{});
    } else {
        y0 = c * l.rowsPerStrip;
        rows = std::min(l.rowsPerStrip, l.height - y0);
    }
    for (uint32_t y = 0; y < rows; ++y) {
        const P* in = image.row<P>(int32_t(y0 + y)) + x0;
        T* o = out + size_t(y) * stride * l.samples;
        for (uint32_t x = 0; x < w; ++x, o += l.samples) {
            o[0] = in[x].red;
            o[1] = in[x].green;
            o[2] = in[x].blue;
            if (alpha) o[3] = in[x].alpha;
        }
    }
}

// The chunks compressed: each part's file in memory, and where each chunk
// lies in its part's.
struct Chunks {
    struct At {
        uint32_t part = 0;
        uint64_t offset = 0, size = 0;
    };
    std::vector<std::string> memory;
    std::vector<At> at;
    std::string error;
};

// Every chunk compressed by libtiff's own codec, in parallel: each part of
// them written by a handle of its own into memory, and taken out of it raw.
template <class P> Chunks encodeChunks(const Image& image, const Written& w) {
    using T = typename PixelTraits<P>::Channel;
    const Layout& l = w.layout;
    const uint32_t chunks = l.chunks(), parts = partsFor(chunks);
    Chunks out;
    out.memory.resize(parts);
    out.at.resize(chunks);
    std::vector<std::string> errors(parts);
    std::atomic<uint32_t> next{0}; // as decodeChunks shares the chunks out
    onThreads(parts, [&](uint32_t part) {
        try {
            std::string& memory = out.memory[part];
            // Room for a fair share of the chunks as they are: compressed,
            // they fit (pages not written are not taken).
            memory.reserve((size_t(chunks / parts) + 2) * l.chunkValues() * sizeof(T) + (size_t(1) << 16));
            Io io{nullptr, &memory, -1, 0};
            Handle h("w", io);
            if (!h) {
                errors[part] = h.error();
                return;
            }
            setPixelFields(h.get(), w);
            if (l.compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(h.get(), TIFFTAG_ZIPQUALITY, w.level);
            std::vector<T> values(l.chunkValues());
            std::vector<uint32_t> mine;
            for (uint32_t c; (c = next++) < chunks;) {
                mine.push_back(c);
                chunkValues<P>(image, l, c, values.data());
                const uint32_t rows = l.tiled() ? l.tileHeight : std::min(l.rowsPerStrip, l.height - c * l.rowsPerStrip);
                const tmsize_t size = l.tiled() ? tmsize_t(values.size() * sizeof(T))
                                                : tmsize_t(size_t(rows) * l.width * l.samples * sizeof(T));
                const tmsize_t wrote = l.tiled() ? TIFFWriteEncodedTile(h.get(), c, values.data(), size)
                                                 : TIFFWriteEncodedStrip(h.get(), c, values.data(), size);
                if (wrote < 0) {
                    errors[part] = h.error();
                    next = chunks;
                    return;
                }
            }
            if (mine.empty()) return; // the others took them all
            uint64_t* offsets = nullptr;
            uint64_t* counts = nullptr;
            if (!TIFFGetField(h.get(), l.tiled() ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
                !TIFFGetField(h.get(), l.tiled() ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts)) {
                errors[part] = "libtiff lost the chunks it wrote";
                return;
            }
            for (const uint32_t c : mine) {
                if (offsets[c] + counts[c] > memory.size()) {
                    errors[part] = "libtiff wrote a chunk outside its file";
                    return;
                }
                out.at[c] = {part, offsets[c], counts[c]};
            }
        } catch (const std::bad_alloc&) {
            errors[part] = "out of memory";
        }
    });
    for (const std::string& e : errors)
        if (!e.empty()) {
            out.error = e;
            break;
        }
    return out;
}

std::string timeOfWriting() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 20> text{};
    std::strftime(text.data(), text.size(), "%Y:%m:%d %H:%M:%S", &local);
    return text.data();
}

// What was written must be what a reader finds: the whole size on the disk,
// and a file that opens as the image written and decodes to its last chunk.
void verifyWritten(const std::filesystem::path& path, const std::filesystem::path& temp, const Layout& written,
                   uint64_t bytes) {
    checkSizeOnDisk(path, temp, bytes);
    const FileBytes back = readWholeFile(temp);
    if (back.size() != bytes) throw notWhole(path, "it cannot be read back");
    Layout found;
    TiffSource ignored;
    {
        Io io{back.data(), nullptr, -1, back.size()};
        Handle h("r", io);
        if (!h) throw notWhole(path, h.error());
        if (!readLayout(h.get(), found, ignored) || found.width != written.width || found.height != written.height ||
            found.samples != written.samples || found.bits != written.bits)
            throw notWhole(path, "it reads back as " + std::to_string(found.width) + "x" +
                                     std::to_string(found.height) + " with " + std::to_string(found.samples) +
                                     " channels");
    }
    const auto nothing = [](uint32_t, const void*) {};
    const std::string why = found.isFloat      ? decodeChunks<float>(back, found, nothing)
                            : found.bits == 16 ? decodeChunks<uint16_t>(back, found, nothing)
                                               : decodeChunks<uint8_t>(back, found, nothing);
    if (!why.empty()) throw notWhole(path, why);
}

// Where the format cannot store where the pixels start, an image that is not
// its frame would move in the file: refused, as the module refuses it.
void checkPlacement(const std::filesystem::path& path, const Image& image) {
    if (image.bounds() == image.frame || (image.originX == 0 && image.originY == 0)) return;
    const bool below = image.originX < 0 || image.originY < 0;
    throw ImageError(filePrefix(path) + "cannot be written: TIFF cannot store where its pixels start (" +
                     std::to_string(image.originX) + ", " + std::to_string(image.originY) +
                     (below ? ", left of or above the origin" : "") +
                     "), so the picture would move; write .exr or .png to keep what lies outside the input's frame, "
                     "or --canvas input");
}

std::vector<std::string> writeTiff(const std::filesystem::path& path, const std::filesystem::path& temp,
                                   const Image& image, const WriteOptions& options) {
    const ImageInfo& info = *options.source;
    const auto& source = static_cast<const TiffSource&>(*info.direct);
    checkPlacement(path, image);
    std::vector<std::string> warnings;
    StoredChannels stored;
    stored.alpha = source.alpha;
    const ChannelPlan plan = planChannels(path, "tiff", true, &stored, image, warnings);

    Written w;
    Layout& l = w.layout;
    l.width = uint32_t(image.width());
    l.height = uint32_t(image.height());
    l.samples = uint16_t(plan.picks.size());
    l.isFloat = image.depth() == Depth::Float;
    l.bits = l.isFloat ? 32 : image.depth() == Depth::Bits16 ? 16 : 8;
    std::tie(l.compression, w.level) =
        compressionNamed(options.compression.empty() ? info.compression : options.compression, path);
    if (l.compression == COMPRESSION_LZW || l.compression == COMPRESSION_ADOBE_DEFLATE)
        w.predictor = l.isFloat ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL;
    l.tileWidth = source.tileWidth;
    l.tileHeight = source.tileHeight;
    l.rowsPerStrip = l.tiled() ? 0 : RowsPerStrip;

    const Chunks chunks = image.visit([&](const auto* pixels) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(pixels)>>;
        return encodeChunks<P>(image, w);
    });
    if (!chunks.error.empty()) {
        if (chunks.error == "out of memory") throw std::bad_alloc();
        throw ImageError(filePrefix(path) + "cannot be written: " + chunks.error);
    }

    Io io;
    io.fd = ::open(temp.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (io.fd < 0) throw notWritten(path, errno);
    const auto closeFile = [&] {
        if (io.fd >= 0 && ::close(io.fd) != 0 && !io.error) io.error = errno;
        io.fd = -1;
    };
    std::string why;
    {
        Handle h("w", io);
        TIFF* t = h.get();
        bool ok = t != nullptr;
        uint64_t exifAt = 0;
        if (ok && source.exif) {
            // The Exif directory first, so that the image's can point at it.
            ok = TIFFCreateEXIFDirectory(t) == 0 && TIFFSetField(t, EXIFTAG_COLORSPACE, source.colourSpace) &&
                 TIFFWriteCustomDirectory(t, &exifAt) && TIFFCreateDirectory(t) == 0;
        }
        if (ok) {
            setPixelFields(t, w);
            TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
            // The resolutions say the pixel aspect too (down over across).
            const double aspect = options.pixelAspect;
            if (source.resolution) {
                TIFFSetField(t, TIFFTAG_XRESOLUTION, double(source.xResolution));
                TIFFSetField(t, TIFFTAG_YRESOLUTION, double(float(double(source.xResolution) * aspect)));
                if (source.unit) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, source.resolutionUnit);
            } else if (aspect != 1.0) {
                TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0);
                TIFFSetField(t, TIFFTAG_YRESOLUTION, double(float(aspect)));
            }
            for (const auto& [tag, text] : source.strings) TIFFSetField(t, tag, text.c_str());
            TIFFSetField(t, TIFFTAG_DATETIME, (source.dateTime.empty() ? timeOfWriting() : source.dateTime).c_str());
            if (source.exif) TIFFSetField(t, TIFFTAG_EXIFIFD, exifAt);
            for (uint32_t c = 0; ok && c < chunks.at.size(); ++c) {
                const Chunks::At& at = chunks.at[c];
                void* data = const_cast<char*>(chunks.memory[at.part].data() + at.offset);
                ok = (l.tiled() ? TIFFWriteRawTile(t, c, data, tmsize_t(at.size))
                                : TIFFWriteRawStrip(t, c, data, tmsize_t(at.size))) >= 0;
            }
            ok = ok && TIFFWriteDirectory(t);
        }
        if (!ok || h.failed()) why = h.error();
        h.close();
        if (why.empty() && h.failed()) why = h.error();
    }
    closeFile();
    // The disk's word first: the library's complaint about it is vaguer.
    if (io.error) throw notWritten(path, io.error);
    if (!why.empty()) throw ImageError(filePrefix(path) + "cannot be written: " + why);
    verifyWritten(path, temp, l, io.size);
    return warnings;
}

} // namespace

const DirectCodec tiffFileCodec{"tiff", {".tif", ".tiff"}, openTiff, writeTiff,
                                [](unsigned threads) { threadCount = threads; }};

} // namespace vresk
