/*
 * Writes small PNG, EXR and raw byte files for tests, and gives each test a scratch directory that
 * is removed with its owner. The PNG path packs samples into rows in memory first, then opens the
 * file and hands the rows to libpng, whose errors come back by a long jump and leave as an
 * exception. The EXR path lays named slices over one interleaved sample buffer. Both image writers
 * are compiled only when the PNG and EXR macros are both defined; the byte helpers and the scratch
 * directory always are.
 */
#include "Fixtures.h"

#if defined(VRESK_WITH_PNG) && defined(VRESK_WITH_EXR)
#define VRESK_FIXTURE_CODECS 1
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <half.h>
#include <png.h>
#endif

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vresk::testing {

#if defined(VRESK_FIXTURE_CODECS)
namespace {

// Its address is libpng's error pointer, so it must stay in place until the write struct is
// destroyed.
struct PngJob {
    std::jmp_buf jump;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
};

// libpng requires that an error handler never return, hence the jump back into runWrite.
void onError(png_structp png, png_const_charp) {
    std::longjmp(static_cast<PngJob*>(png_get_error_ptr(png))->jump, 1);
}

// Kept apart from the caller so that a jump skips no C++ destructors: the vectors, the file and
// the structs all belong to writePngFixture, which cleans up on either result.
bool runWrite(PngJob& job, const PngSpec& spec, png_bytep* rows, png_colorp palette) {
    if (setjmp(job.jump)) return false;
    png_init_io(job.png, job.file);
    png_set_IHDR(job.png, job.info, static_cast<png_uint_32>(spec.width),
                 static_cast<png_uint_32>(spec.height), spec.bitDepth, spec.colourType,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette)
        png_set_PLTE(job.png, job.info, palette, static_cast<int>(spec.paletteRgb.size() / 3));
    if (!spec.paletteAlpha.empty())
        png_set_tRNS(job.png, job.info, spec.paletteAlpha.data(),
                     static_cast<int>(spec.paletteAlpha.size()), nullptr);
    png_write_info(job.png, job.info);
    // Leaves a file that declares its size but holds no pixel data, so huge dimensions cost no
    // memory.
    if (spec.headerOnly) return true;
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

void writePngFixture(const std::filesystem::path& path, const PngSpec& spec) {
    const int channels = channelsOf(spec.colourType);
    // Pack the samples into PNG rows: big-endian 16-bit, or bit-packed below 8 bits.
    const size_t rowBytes = (size_t(spec.width) * channels * spec.bitDepth + 7) / 8;
    // Zeroed because samples below 8 bits are ORed in, and because empty samples mean an image of
    // zeros.
    std::vector<uint8_t> data(spec.headerOnly ? 0 : rowBytes * spec.height, 0);
    for (int y = 0; y < spec.height && !spec.samples.empty() && !spec.headerOnly; ++y) {
        uint8_t* row = data.data() + rowBytes * y;
        for (int i = 0; i < spec.width * channels; ++i) {
            // Too few samples throw here, before the file is opened.
            const uint16_t v = spec.samples.at(size_t(y) * spec.width * channels + i);
            if (spec.bitDepth == 16) {
                row[i * 2] = static_cast<uint8_t>(v >> 8);
                row[i * 2 + 1] = static_cast<uint8_t>(v);
            } else if (spec.bitDepth == 8) {
                row[i] = static_cast<uint8_t>(v);
            } else {
                const int bit = i * spec.bitDepth;
                // The first sample takes the high bits. At 2 bits, sample 5 starts at bit 10: byte
                // 1, shifted by 8 - 2 - 2 = 4, so 3 becomes 0x30. A value wider than the depth
                // would spill into its neighbour.
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - spec.bitDepth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> rows(spec.headerOnly ? 0 : spec.height);
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = data.data() + rowBytes * y;
    std::vector<png_color> palette;
    // A trailing partial triple is dropped, matching the size / 3 count in runWrite: 7 bytes give
    // 2 entries.
    for (size_t i = 0; i + 2 < spec.paletteRgb.size(); i += 3)
        palette.push_back({spec.paletteRgb[i], spec.paletteRgb[i + 1], spec.paletteRgb[i + 2]});

    PngJob job;
    job.file = std::fopen(path.string().c_str(), "wb");
    if (!job.file) throw std::runtime_error("cannot write fixture " + path.string());
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, onError, nullptr);
    job.info = png_create_info_struct(job.png);
    const bool ok = runWrite(job, spec, rows.data(), palette.empty() ? nullptr : palette.data());
    png_destroy_write_struct(&job.png, &job.info);
    std::fclose(job.file);
    if (!ok) throw std::runtime_error("libpng refused fixture " + path.string());
}

void writeExrFixture(const std::filesystem::path& path, const ExrSpec& spec) {
    // Box corners are inclusive: left 5 and width 4 span 5 to 8.
    const Imath::Box2i data({spec.left, spec.top},
                            {spec.left + spec.width - 1, spec.top + spec.height - 1});
    const Imath::Box2i display =
        spec.frameWidth > 0
            ? Imath::Box2i({spec.frameLeft, spec.frameTop},
                           {spec.frameLeft + spec.frameWidth - 1, spec.frameTop + spec.frameHeight - 1})
            : data;
    Imf::Header header(display, data);
    const Imf::PixelType type = spec.half ? Imf::HALF : Imf::FLOAT;
    for (const auto& c : spec.channels) header.channels().insert(c, Imf::Channel(type));
    const size_t n = spec.channels.size();
    const size_t count = size_t(spec.width) * spec.height;
    std::vector<float> floats(spec.samples);
    // The slices point into these vectors, so neither may be resized before writePixels.
    std::vector<half> halves(floats.begin(), floats.end());
    Imf::FrameBuffer fb;
    for (size_t c = 0; c < n; ++c) {
        char* base = spec.half ? reinterpret_cast<char*>(halves.data() + c)
                               : reinterpret_cast<char*>(floats.data() + c);
        const size_t elem = spec.half ? sizeof(half) : sizeof(float);
        // Samples are interleaved in the order of the spec's channels. Three half channels at
        // width 4 step 6 bytes per pixel and 24 per row; Make offsets the base so that the data
        // window's corner maps to the first sample.
        fb.insert(spec.channels[c],
                  Imf::Slice::Make(type, base, data, elem * n, elem * n * spec.width));
    }
    (void)count;
    Imf::OutputFile file(path.string().c_str(), header);
    file.setFrameBuffer(fb);
    file.writePixels(spec.height);
}

#endif

// A file that cannot be opened yields an empty vector.
std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TempFolder::TempFolder() {
    // Separates folders within one process; the random number separates processes.
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vresk-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // A test may have made the folder read-only, which would block removal. The error code keeps
    // the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempFolder::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare two listings directly.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vresk::testing
