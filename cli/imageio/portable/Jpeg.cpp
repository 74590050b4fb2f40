// libjpeg reports a fatal error by calling back; the callback here jumps back
// to the call that set it up. Every function that sets a jump point holds only
// plain data between it and the library's calls, so that the jump skips no
// destructor; what needs one lives in the caller.
#include "imageio/portable/Jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

// jpeglib.h needs size_t and FILE first.
#include <jerror.h>
#include <jpeglib.h>

namespace vresk::jpeg {

namespace {

struct Failure {
    jpeg_error_mgr manager; // first: the library hands back a pointer to it
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
    auto* f = reinterpret_cast<Failure*>(info->err);
    (*info->err->format_message)(info, f->message);
    std::longjmp(f->back, 1);
}

// Data missing where the scan should go on: the library would fill the rest
// with grey and go on; a picture with a grey band is not the file's.
void onMessage(j_common_ptr info, int level) {
    if (level >= 0) return; // traces
    const int code = info->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) {
        auto* f = reinterpret_cast<Failure*>(info->err);
        (*info->err->format_message)(info, f->message);
        std::longjmp(f->back, 1);
    }
    // Other warnings (extraneous bytes, a bad thumbnail) leave the picture whole.
}

void setUp(jpeg_decompress_struct& info, Failure& failure) {
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = onError;
    failure.manager.emit_message = onMessage;
    failure.message[0] = '\0';
}

// Sampling of the colour against the luminance, as the Linux reader names it.
const char* subsamplingName(const jpeg_decompress_struct& info) {
    if (info.num_components < 3) return "";
    const int h = info.comp_info[0].h_samp_factor, v = info.comp_info[0].v_samp_factor;
    if (h == 2 && v == 2) return "4:2:0";
    if (h == 2 && v == 1) return "4:2:2";
    if (h == 4 && v == 1) return "4:1:1";
    if (h == 1 && v == 2) return "4:4:0";
    return "4:4:4";
}

// A decompressor on `data` with its header read, handed to `body`; false with
// `message` set where the library fails. The jump skips `body`'s frame, so it
// too holds only plain data.
template <class Body>
bool withDecompressor(const unsigned char* data, size_t size, char* message, Body&& body) {
    jpeg_decompress_struct info;
    Failure failure;
    setUp(info, failure);
    if (setjmp(failure.back)) {
        std::memcpy(message, failure.message, sizeof failure.message);
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    body(info);
    jpeg_destroy_decompress(&info);
    return true;
}

// The header into plain data; false with `message` set on failure.
bool headerOf(const unsigned char* data, size_t size, Header& out, char* message, const char** subsampling) {
    return withDecompressor(data, size, message, [&](jpeg_decompress_struct& info) {
        out.width = static_cast<int32_t>(info.image_width);
        out.height = static_cast<int32_t>(info.image_height);
        out.cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
        out.channels = info.num_components == 1 ? 1 : 3;
        out.progressive = info.progressive_mode != 0;
        *subsampling = subsamplingName(info);
        if (info.saw_JFIF_marker && info.X_density > 0 && info.Y_density > 0)
            out.pixelAspect = double(info.X_density) / double(info.Y_density);
    });
}

// Inks to RGB as the Linux reader turns them: the file's inks are stored
// inverted (Adobe's way), so each colour is its ink's value times black's.
void inksToRgb(const unsigned char* cmyk, unsigned char* rgb, size_t count) {
    for (size_t i = 0; i < count; ++i, cmyk += 4, rgb += 3) {
        const unsigned k = cmyk[3];
        for (int c = 0; c < 3; ++c) rgb[c] = static_cast<unsigned char>((cmyk[c] * k + 127) / 255);
    }
}

bool decodeInto(const unsigned char* data, size_t size, const Header& header, unsigned char* out,
                unsigned char* inkRow, char* message) {
    return withDecompressor(data, size, message, [&](jpeg_decompress_struct& info) {
        // The library's defaults, which are what the Linux reader decodes with.
        info.dct_method = JDCT_ISLOW;
        info.do_fancy_upsampling = TRUE;
        info.do_block_smoothing = TRUE;
        info.out_color_space = header.cmyk ? JCS_CMYK : header.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_start_decompress(&info);
        const size_t rowBytes = size_t(header.width) * size_t(header.channels);
        while (info.output_scanline < info.output_height) {
            unsigned char* row = out + size_t(info.output_scanline) * rowBytes;
            JSAMPROW target = header.cmyk ? inkRow : row;
            jpeg_read_scanlines(&info, &target, 1);
            if (header.cmyk) inksToRgb(inkRow, row, size_t(header.width));
        }
        jpeg_finish_decompress(&info);
    });
}

// The compressed bytes, appended to the caller's string a buffer at a time.
struct Sink {
    jpeg_destination_mgr manager; // first: the library hands back a pointer to it
    std::string* out;
    unsigned char buffer[1 << 16];
};

void sinkStart(j_compress_ptr info) {
    auto* s = reinterpret_cast<Sink*>(info->dest);
    s->manager.next_output_byte = s->buffer;
    s->manager.free_in_buffer = sizeof s->buffer;
}

boolean sinkFull(j_compress_ptr info) {
    auto* s = reinterpret_cast<Sink*>(info->dest);
    bool kept = true;
    try {
        s->out->append(reinterpret_cast<const char*>(s->buffer), sizeof s->buffer);
    } catch (...) {
        kept = false;
    }
    if (!kept) ERREXIT(info, JERR_OUT_OF_MEMORY); // out through the jump, past no destructor
    sinkStart(info);
    return TRUE;
}

void sinkEnd(j_compress_ptr info) {
    auto* s = reinterpret_cast<Sink*>(info->dest);
    bool kept = true;
    try {
        s->out->append(reinterpret_cast<const char*>(s->buffer), sizeof s->buffer - s->manager.free_in_buffer);
    } catch (...) {
        kept = false;
    }
    if (!kept) ERREXIT(info, JERR_OUT_OF_MEMORY);
}

bool encodeInto(const unsigned char* pixels, int32_t width, int32_t height, int channels, int quality,
                const char* subsampling, double aspect, Sink& sink, char* message) {
    jpeg_compress_struct info;
    Failure failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = onError;
    failure.message[0] = '\0';
    if (setjmp(failure.back)) {
        std::memcpy(message, failure.message, sizeof failure.message);
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    sink.manager.init_destination = sinkStart;
    sink.manager.empty_output_buffer = sinkFull;
    sink.manager.term_destination = sinkEnd;
    info.dest = &sink.manager;
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = channels;
    info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (channels == 3) {
        int h = 2, v = 2;
        if (std::strcmp(subsampling, "4:4:4") == 0) h = v = 1;
        else if (std::strcmp(subsampling, "4:2:2") == 0) v = 1;
        else if (std::strcmp(subsampling, "4:1:1") == 0) h = 4, v = 1;
        else if (std::strcmp(subsampling, "4:4:0") == 0) h = 1;
        info.comp_info[0].h_samp_factor = h;
        info.comp_info[0].v_samp_factor = v;
    }
    // The pixel aspect in the density, as the Linux writer puts it.
    info.density_unit = 0;
    info.X_density = 1;
    info.Y_density = 1;
    if (aspect != 1.0 && aspect > 0.0) {
        info.X_density = 72;
        info.Y_density = static_cast<UINT16>(72.0 * aspect + 0.5);
    }
    jpeg_start_compress(&info, TRUE);
    const size_t rowBytes = size_t(width) * size_t(channels);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(pixels + size_t(info.next_scanline) * rowBytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// Exif's orientation (tag 0x0112 of the first directory), 1 when there is none.
int exifOrientation(const unsigned char* b, size_t size) {
    for (size_t at = 2; at + 4 <= size && b[at] == 0xFF;) {
        const unsigned char marker = b[at + 1];
        if (marker == 0xDA || marker == 0xD9) break; // the pixels begin
        const size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
        if (length < 2 || at + 2 + length > size) break;
        const unsigned char* d = b + at + 4;
        const size_t n = length - 2;
        if (marker == 0xE1 && n >= 14 && std::memcmp(d, "Exif\0\0", 6) == 0) {
            const unsigned char* t = d + 6; // the TIFF structure
            const size_t tn = n - 6;
            const bool little = t[0] == 'I' && t[1] == 'I';
            if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
            auto u16 = [&](size_t o) { return little ? unsigned(t[o] | t[o + 1] << 8) : unsigned(t[o] << 8 | t[o + 1]); };
            auto u32 = [&](size_t o) {
                return little ? uint32_t(t[o]) | uint32_t(t[o + 1]) << 8 | uint32_t(t[o + 2]) << 16 | uint32_t(t[o + 3]) << 24
                              : uint32_t(t[o]) << 24 | uint32_t(t[o + 1]) << 16 | uint32_t(t[o + 2]) << 8 | uint32_t(t[o + 3]);
            };
            const size_t ifd = u32(4);
            if (ifd + 2 > tn) return 1;
            const unsigned entries = u16(ifd);
            for (unsigned e = 0; e < entries; ++e) {
                const size_t o = ifd + 2 + size_t(e) * 12;
                if (o + 12 > tn) return 1;
                if (u16(o) == 0x0112 && u16(o + 2) == 3) { // SHORT
                    const unsigned v = u16(o + 8);
                    return v >= 1 && v <= 8 ? int(v) : 1;
                }
            }
            return 1;
        }
        at += 2 + length;
    }
    return 1;
}

} // namespace

Header readHeader(const unsigned char* data, size_t size) {
    Header h;
    char message[JMSG_LENGTH_MAX] = {};
    const char* subsampling = "";
    if (!headerOf(data, size, h, message, &subsampling)) throw std::runtime_error(message);
    h.subsampling = subsampling;
    h.orientation = exifOrientation(data, size);
    return h;
}

void decode(const unsigned char* data, size_t size, const Header& header, unsigned char* out) {
    char message[JMSG_LENGTH_MAX] = {};
    std::vector<unsigned char> inkRow(header.cmyk ? size_t(header.width) * 4 : 0);
    if (!decodeInto(data, size, header, out, inkRow.data(), message)) throw std::runtime_error(message);
}

std::string encode(const unsigned char* pixels, int32_t width, int32_t height, int channels,
                   const EncodeOptions& options) {
    std::string bytes;
    auto sink = std::make_unique<Sink>();
    sink->out = &bytes;
    char message[JMSG_LENGTH_MAX] = {};
    if (!encodeInto(pixels, width, height, channels, options.quality, options.subsampling.c_str(),
                    options.pixelAspect, *sink, message))
        throw std::runtime_error(message);
    return bytes;
}

} // namespace vresk::jpeg
