// PNG files made in memory, for the page of vresk serve, by the image module.
#include "serve/Png.h"

#include "imageio/ImageFile.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vresk {

// A PNG the server cannot make is its own failure (500), never the request's.
std::string encodePng(const Image& image, PngDepth depth) {
    try {
        return pngInMemory(image, depth == PngDepth::File);
    } catch (const ImageError& e) {
        throw std::runtime_error(e.what());
    }
}

namespace {

// Pixels [begin, end) of the image (counted across its rows) into `out`, as
// the PNG writer converts them.
void displayPixels(const Image& image, size_t begin, size_t end, uint8_t* out) {
    const size_t count = end - begin;
    switch (image.depth()) {
    case Depth::Bits8: unpremultiplyRows(image.data<Pixel8>() + begin, out, count); break;
    case Depth::Bits16: {
        std::vector<uint16_t> wide(count * 4);
        unpremultiplyRows(image.data<Pixel16>() + begin, wide.data(), count);
        for (size_t i = 0; i < wide.size(); ++i) out[i] = narrow16To8(wide[i]);
        break;
    }
    case Depth::Float: {
        const PixelFloat* in = image.data<PixelFloat>();
        for (size_t i = begin; i < end; ++i) {
            const PixelFloat p = in[i];
            const float inv = p.alpha > 0.0f ? 1.0f / p.alpha : 0.0f;
            uint8_t* o = out + (i - begin) * 4;
            o[0] = narrow16To8(floatTo16(p.red * inv));
            o[1] = narrow16To8(floatTo16(p.green * inv));
            o[2] = narrow16To8(floatTo16(p.blue * inv));
            o[3] = narrow16To8(floatTo16(p.alpha));
        }
        break;
    }
    }
}

// A proxy is a million pixels, a 4K frame 8 million: shared among the cores,
// each its own run, once a run is worth a thread. `part(t, parts)` converts
// the t-th of `parts` runs.
template <class Part>
void inParts(size_t count, Part part) {
    constexpr size_t PerThread = 1 << 16;
    const size_t parts = std::clamp<size_t>(count / PerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t t = 1; t < parts; ++t) threads.emplace_back([&part, t, parts] { part(t, parts); });
    part(0, parts);
    for (std::thread& t : threads) t.join();
}

} // namespace

std::string displayRgba(const Image& image) {
    const size_t count = size_t(image.width()) * image.height();
    std::string out(count * 4, '\0');
    uint8_t* bytes = reinterpret_cast<uint8_t*>(out.data());
    inParts(count, [&](size_t t, size_t parts) {
        const size_t begin = count * t / parts;
        displayPixels(image, begin, count * (t + 1) / parts, bytes + begin * 4);
    });
    return out;
}

std::string displayRgbaRows(const Image& image, const std::vector<RowSpan>& rows) {
    if (rows.size() != size_t(image.height())) throw std::logic_error("one span a row");
    // Where each row's pixels start in the body, after the table.
    std::vector<size_t> at(rows.size() + 1, rows.size() * 8);
    for (size_t y = 0; y < rows.size(); ++y) {
        const RowSpan r = rows[y];
        if (r.begin < 0 || r.end < r.begin || r.end > image.width()) throw std::logic_error("a span outside its row");
        at[y + 1] = at[y] + size_t(r.end - r.begin) * 4;
    }
    std::string out(at.back(), '\0');
    uint8_t* bytes = reinterpret_cast<uint8_t*>(out.data());
    for (size_t y = 0; y < rows.size(); ++y)
        for (int k = 0; k < 4; ++k) {
            bytes[y * 8 + k] = uint8_t(uint32_t(rows[y].begin) >> (8 * k));
            bytes[y * 8 + 4 + k] = uint8_t(uint32_t(rows[y].end) >> (8 * k));
        }
    const size_t count = (at.back() - at.front()) / 4;
    inParts(count, [&](size_t t, size_t parts) {
        // The rows whose pixels start in this run's share.
        const size_t from = at.front() + (count * t / parts) * 4, to = at.front() + (count * (t + 1) / parts) * 4;
        for (size_t y = 0; y < rows.size(); ++y) {
            if (at[y] < from || at[y] >= to || at[y] == at[y + 1]) continue;
            const size_t first = size_t(y) * image.width() + rows[y].begin;
            displayPixels(image, first, first + size_t(rows[y].end - rows[y].begin), bytes + at[y]);
        }
    });
    return out;
}

} // namespace vresk
