// PNG through libpng. libpng reports errors by longjmp, so every libpng call
// lives in a function whose frame holds nothing with a destructor; the buffers
// and the cleanup belong to the callers.
#include "imageio/ImageFile.h"

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "imageio/AtomicFile.h"

namespace vresk {

namespace {

struct PngErrorState {
    std::jmp_buf jump;
    char message[256];
};

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    std::longjmp(state->jump, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr openFile(const std::filesystem::path& path, const char* mode) {
#if defined(_WIN32)
    std::wstring wmode(mode, mode + std::strlen(mode));
    return FilePtr(_wfopen(path.c_str(), wmode.c_str()));
#else
    return FilePtr(std::fopen(path.c_str(), mode));
#endif
}

// ------------------------------------------------------------------ reading

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorState error{};
    std::FILE* file = nullptr;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    png_int_32 offsetX = 0;
    png_int_32 offsetY = 0;
    ~PngReader() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

// Reads the header and sets up the transforms to straight RGBA of 8 or 16 bits.
bool readPngHeader(PngReader& r) {
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.error, onPngError, onPngWarning);
    if (!r.png) {
        std::snprintf(r.error.message, sizeof r.error.message, "out of memory");
        return false;
    }
    r.info = png_create_info_struct(r.png);
    if (!r.info) {
        std::snprintf(r.error.message, sizeof r.error.message, "out of memory");
        return false;
    }
    if (setjmp(r.error.jump)) return false;
    png_init_io(r.png, r.file);
    png_set_user_limits(r.png, MaxImageSide, MaxImageSide);
    png_read_info(r.png, r.info);
    int colourType = 0, interlace = 0;
    png_get_IHDR(r.png, r.info, &r.width, &r.height, &r.bitDepth, &colourType, &interlace,
                 nullptr, nullptr);
    int unit = 0;
    if (png_get_oFFs(r.png, r.info, &r.offsetX, &r.offsetY, &unit) && unit != PNG_OFFSET_PIXEL)
        r.offsetX = r.offsetY = 0;

    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
    if (colourType == PNG_COLOR_TYPE_GRAY && r.bitDepth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
    const bool hasTransparency = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    if (hasTransparency) png_set_tRNS_to_alpha(r.png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(r.png);
    if (!(colourType & PNG_COLOR_MASK_ALPHA) && !hasTransparency)
        png_set_add_alpha(r.png, r.bitDepth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
    if (r.bitDepth == 16 && std::endian::native == std::endian::little) png_set_swap(r.png);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    return true;
}

bool readPngRows(PngReader& r, png_bytep* rows) {
    if (setjmp(r.error.jump)) return false;
    png_read_image(r.png, rows);
    png_read_end(r.png, nullptr);
    return true;
}

// ------------------------------------------------------------------ writing

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorState error{};
    std::FILE* file = nullptr;
    ~PngWriter() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

bool writePngRows(PngWriter& w, png_uint_32 width, png_uint_32 height, int bitDepth,
                  png_int_32 offsetX, png_int_32 offsetY, png_bytep* rows) {
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.error, onPngError, onPngWarning);
    if (!w.png) {
        std::snprintf(w.error.message, sizeof w.error.message, "out of memory");
        return false;
    }
    w.info = png_create_info_struct(w.png);
    if (!w.info) {
        std::snprintf(w.error.message, sizeof w.error.message, "out of memory");
        return false;
    }
    if (setjmp(w.error.jump)) return false;
    png_init_io(w.png, w.file);
    // Speed over the last few percent of size: renders are often large.
    png_set_compression_level(w.png, 3);
    png_set_IHDR(w.png, w.info, width, height, bitDepth, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The output may lie beyond the layer; oFFs keeps where it lies.
    if (offsetX != 0 || offsetY != 0) png_set_oFFs(w.png, w.info, offsetX, offsetY, PNG_OFFSET_PIXEL);
    png_write_info(w.png, w.info);
    if (bitDepth == 16 && std::endian::native == std::endian::little) png_set_swap(w.png);
    png_write_image(w.png, rows);
    png_write_end(w.png, nullptr);
    return true;
}

// The size a PNG claims, from its first chunk (the header must come first),
// so that a file claiming a huge picture is refused before anything is read.
void checkClaimedSize(const std::filesystem::path& path, std::FILE* file) {
    unsigned char head[24];
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::rewind(file);
    if (got < sizeof head || std::memcmp(head + 12, "IHDR", 4) != 0) return;
    auto be32 = [](const unsigned char* p) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    };
    const uint32_t width = be32(head + 16), height = be32(head + 20);
    if (std::string why = checkImageSize(width, height); !why.empty() && width > 0 && height > 0)
        throw ImageError(filePrefix(path) + why);
}

} // namespace

Image readPng(const std::filesystem::path& path) {
    FilePtr file = openFile(path, "rb");
    if (!file) throw ImageError(filePrefix(path) + "cannot be opened: " + std::strerror(errno));
    checkClaimedSize(path, file.get());
    PngReader reader;
    reader.file = file.get();
    if (!readPngHeader(reader))
        throw ImageError(filePrefix(path) + "is not a readable PNG: " + reader.error.message);
    if (std::string why = checkImageSize(reader.width, reader.height); !why.empty())
        throw ImageError(filePrefix(path) + why);

    const bool deep = reader.bitDepth == 16;
    const size_t count = size_t{reader.width} * reader.height;
    const size_t rowChannels = size_t{reader.width} * 4;
    std::vector<uint8_t> straight8;
    std::vector<uint16_t> straight16;
    std::vector<png_bytep> rows(reader.height);
    if (deep) {
        straight16.resize(count * 4);
        for (png_uint_32 y = 0; y < reader.height; ++y)
            rows[y] = reinterpret_cast<png_bytep>(straight16.data() + y * rowChannels);
    } else {
        straight8.resize(count * 4);
        for (png_uint_32 y = 0; y < reader.height; ++y) rows[y] = straight8.data() + y * rowChannels;
    }
    if (!readPngRows(reader, rows.data()))
        throw ImageError(filePrefix(path) + "is damaged: " + reader.error.message);

    Image image(deep ? Depth::Bits16 : Depth::Bits8, static_cast<int32_t>(reader.width),
                static_cast<int32_t>(reader.height));
    if (deep) premultiplyRows(straight16.data(), image.data<Pixel16>(), count);
    else premultiplyRows(straight8.data(), image.data<Pixel8>(), count);
    image.originX = reader.offsetX;
    image.originY = reader.offsetY;
    image.frame = image.bounds();
    return image;
}

void writePng(const std::filesystem::path& path, const Image& image) {
    const bool deep = image.depth() != Depth::Bits8;
    const size_t count = size_t(image.width()) * image.height();
    const size_t rowChannels = size_t(image.width()) * 4;
    std::vector<uint8_t> straight8;
    std::vector<uint16_t> straight16;
    std::vector<png_bytep> rows(image.height());
    switch (image.depth()) {
    case Depth::Bits8:
        straight8.resize(count * 4);
        unpremultiplyRows(image.data<Pixel8>(), straight8.data(), count);
        break;
    case Depth::Bits16:
        straight16.resize(count * 4);
        unpremultiplyRows(image.data<Pixel16>(), straight16.data(), count);
        break;
    case Depth::Float: {
        // Unpremultiply in float, so that faint pixels keep their colour.
        straight16.resize(count * 4);
        const PixelFloat* in = image.data<PixelFloat>();
        for (size_t i = 0; i < count; ++i) {
            const PixelFloat p = in[i];
            const float inv = p.alpha > 0.0f ? 1.0f / p.alpha : 0.0f;
            uint16_t* out = straight16.data() + i * 4;
            out[0] = floatTo16(p.red * inv);
            out[1] = floatTo16(p.green * inv);
            out[2] = floatTo16(p.blue * inv);
            out[3] = floatTo16(p.alpha);
        }
        break;
    }
    }
    for (int32_t y = 0; y < image.height(); ++y)
        rows[y] = deep ? reinterpret_cast<png_bytep>(straight16.data() + y * rowChannels)
                       : straight8.data() + y * rowChannels;

    AtomicFile out(path);
    {
        FilePtr file = openFile(out.tempPath(), "wb");
        if (!file) throw ImageError(filePrefix(path) + "cannot be written: " + std::strerror(errno));
        PngWriter writer;
        writer.file = file.get();
        if (!writePngRows(writer, static_cast<png_uint_32>(image.width()),
                          static_cast<png_uint_32>(image.height()), deep ? 16 : 8, image.originX,
                          image.originY, rows.data()))
            throw ImageError(filePrefix(path) + "cannot be written: " + writer.error.message);
        const bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
        const int savedErrno = errno;
        if (std::fclose(file.release()) != 0 || !flushed)
            throw ImageError(filePrefix(path) + "cannot be written: " +
                             std::strerror(flushed ? errno : savedErrno));
    }
    out.commit();
}

} // namespace vresk
