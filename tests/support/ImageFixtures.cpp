/*
 * Writes PNG files through libpng and EXR files through OpenEXR, and is compiled only when
 * VRESK_WITH_OIIO is defined. For a PNG the samples are packed into rows first, then runWrite
 * makes the libpng calls, and an error in them comes back as false so that the caller can release
 * everything before it throws. For an EXR the interleaved samples are not rearranged: each channel
 * is described to the library by a start address and strides.
 */
#include "support/ImageFixtures.h"

#if defined(VRESK_WITH_OIIO)
#define VRESK_FIXTURE_CODECS 1
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <half.h>
#include <png.h>
#endif

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>

namespace vresk::testing {

#if defined(VRESK_FIXTURE_CODECS)
namespace {

// Its address is libpng's error pointer, which is how onError finds the jump buffer, so the job
// must outlive the write struct.
struct PngJob {
    std::jmp_buf jump;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
};

// libpng requires that an error handler does not return. The jump lands in runWrite and is valid
// only while that function is running.
void onError(png_structp png, png_const_charp) {
    std::longjmp(static_cast<PngJob*>(png_get_error_ptr(png))->jump, 1);
}

// Kept apart from its caller because longjmp runs no destructors: the vectors belong to the
// caller, and nothing in here needs cleaning up.
bool runWrite(PngJob& job, const PngFixture& fixture, png_bytep* rows, png_colorp palette) {
    if (setjmp(job.jump)) return false;
    png_init_io(job.png, job.file);
    png_set_IHDR(job.png, job.info, static_cast<png_uint_32>(fixture.width),
                 static_cast<png_uint_32>(fixture.height), fixture.bitDepth, fixture.colourType,
                 fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette)
        png_set_PLTE(job.png, job.info, palette, static_cast<int>(fixture.paletteRgb.size() / 3));
    if (!fixture.paletteAlpha.empty())
        png_set_tRNS(job.png, job.info, fixture.paletteAlpha.data(),
                     static_cast<int>(fixture.paletteAlpha.size()), nullptr);
    // Colour chunks have to be set before png_write_info, which writes them out.
    if (fixture.fileGamma > 0.0) png_set_gAMA(job.png, job.info, fixture.fileGamma);
    if (fixture.srgb) png_set_sRGB(job.png, job.info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(job.png, job.info);
    if (fixture.headerOnly) return true;
    // Also runs the Adam7 passes when interlacing is on, so the rows are given whole in either
    // case.
    png_write_image(job.png, rows);
    png_write_end(job.png, nullptr);
    return true;
}

int channelsOf(int colourType) {
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1; // palette
    }
}

} // namespace

void writePngFixture(const std::filesystem::path& path, const PngFixture& fixture) {
    const int channels = channelsOf(fixture.colourType);
    // Pack the samples into PNG rows: big-endian 16-bit, or bit-packed below 8 bits.
    const size_t rowBytes = (size_t(fixture.width) * channels * fixture.bitDepth + 7) / 8;
    // Zeroed because the packing below ORs bits in, and because a fixture without samples is
    // written as all zeros.
    std::vector<uint8_t> data(fixture.headerOnly ? 0 : rowBytes * fixture.height, 0);
    for (int y = 0; y < fixture.height && !fixture.samples.empty() && !fixture.headerOnly; ++y) {
        uint8_t* row = data.data() + rowBytes * y;
        for (int i = 0; i < fixture.width * channels; ++i) {
            // Throws when there are too few samples, before the file is opened.
            const uint16_t v = fixture.samples.at(size_t(y) * fixture.width * channels + i);
            if (fixture.bitDepth == 16) {
                row[i * 2] = static_cast<uint8_t>(v >> 8);
                row[i * 2 + 1] = static_cast<uint8_t>(v);
            } else if (fixture.bitDepth == 8) {
                row[i] = static_cast<uint8_t>(v);
            } else {
                // The leftmost pixel takes the highest bits. At depth 2, sample 1 starts at bit 2
                // and is shifted by 4, so a value of 3 sets 0x30. Values must fit the depth, or
                // they spill into the neighbouring sample.
                const int bit = i * fixture.bitDepth;
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - fixture.bitDepth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> rows(fixture.headerOnly ? 0 : fixture.height);
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = data.data() + rowBytes * y;
    std::vector<png_color> palette;
    for (size_t i = 0; i + 2 < fixture.paletteRgb.size(); i += 3)
        palette.push_back({fixture.paletteRgb[i], fixture.paletteRgb[i + 1], fixture.paletteRgb[i + 2]});

    PngJob job;
    job.file = std::fopen(path.string().c_str(), "wb");
    if (!job.file) throw std::runtime_error("cannot write fixture " + path.string());
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, onError, nullptr);
    job.info = png_create_info_struct(job.png);
    const bool ok = runWrite(job, fixture, rows.data(), palette.empty() ? nullptr : palette.data());
    // Released on success and failure alike, before the throw.
    png_destroy_write_struct(&job.png, &job.info);
    std::fclose(job.file);
    if (!ok) throw std::runtime_error("libpng refused fixture " + path.string());
}

void writeExrFixture(const std::filesystem::path& path, const ExrFixture& fixture) {
    // Box corners are inclusive: left 10 and width 4 give columns 10 to 13.
    const Imath::Box2i data({fixture.left, fixture.top},
                            {fixture.left + fixture.width - 1, fixture.top + fixture.height - 1});
    const Imath::Box2i display =
        fixture.frameWidth > 0
            ? Imath::Box2i({fixture.frameLeft, fixture.frameTop},
                           {fixture.frameLeft + fixture.frameWidth - 1, fixture.frameTop + fixture.frameHeight - 1})
            : data;
    Imf::Header header(display, data);
    const Imf::PixelType type = fixture.half ? Imf::HALF : Imf::FLOAT;
    for (const auto& c : fixture.channels) header.channels().insert(c, Imf::Channel(type));
    const size_t n = fixture.channels.size();
    const size_t count = size_t(fixture.width) * fixture.height;
    // Must hold width x height x channels values, since the slices below are bare pointers without
    // a length. Both vectors have to live until writePixels returns.
    std::vector<float> floats(fixture.samples);
    std::vector<half> halves(floats.begin(), floats.end());
    Imf::FrameBuffer fb;
    for (size_t c = 0; c < n; ++c) {
        char* base = fixture.half ? reinterpret_cast<char*>(halves.data() + c)
                               : reinterpret_cast<char*>(floats.data() + c);
        const size_t elem = fixture.half ? sizeof(half) : sizeof(float);
        // Steps over the other channels: for four half channels and width 10, a pixel is 8 bytes
        // and a row 80. Make takes the address of the data window's first pixel and allows for the
        // window's origin itself.
        fb.insert(fixture.channels[c],
                  Imf::Slice::Make(type, base, data, elem * n, elem * n * fixture.width));
    }
    (void)count;
    Imf::OutputFile file(path.string().c_str(), header);
    file.setFrameBuffer(fb);
    file.writePixels(fixture.height);
}

#endif

} // namespace vresk::testing
