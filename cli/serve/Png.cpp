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

// Pixels [begin, end) of the image into `out`, as the PNG writer converts them.
void displayPixels(const Image& image, uint8_t* out, size_t begin, size_t end) {
    const size_t count = end - begin;
    switch (image.depth()) {
    case Depth::Bits8: unpremultiplyRows(image.data<Pixel8>() + begin, out + begin * 4, count); break;
    case Depth::Bits16: {
        std::vector<uint16_t> wide(count * 4);
        unpremultiplyRows(image.data<Pixel16>() + begin, wide.data(), count);
        for (size_t i = 0; i < wide.size(); ++i) out[begin * 4 + i] = narrow16To8(wide[i]);
        break;
    }
    case Depth::Float: {
        const PixelFloat* in = image.data<PixelFloat>();
        for (size_t i = begin; i < end; ++i) {
            const PixelFloat p = in[i];
            const float inv = p.alpha > 0.0f ? 1.0f / p.alpha : 0.0f;
            uint8_t* o = out + i * 4;
            o[0] = narrow16To8(floatTo16(p.red * inv));
            o[1] = narrow16To8(floatTo16(p.green * inv));
            o[2] = narrow16To8(floatTo16(p.blue * inv));
            o[3] = narrow16To8(floatTo16(p.alpha));
        }
        break;
    }
    }
}

} // namespace

std::string displayRgba(const Image& image) {
    const size_t count = size_t(image.width()) * image.height();
    std::string out(count * 4, '\0');
    uint8_t* bytes = reinterpret_cast<uint8_t*>(out.data());
    // A proxy is a million pixels, a 4K frame 8 million: shared among the
    // cores, each its own run, once a run is worth a thread.
    constexpr size_t PerThread = 1 << 16;
    const size_t parts = std::clamp<size_t>(count / PerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t t = 1; t < parts; ++t)
        threads.emplace_back([&, t] { displayPixels(image, bytes, count * t / parts, count * (t + 1) / parts); });
    displayPixels(image, bytes, 0, count / parts);
    for (std::thread& t : threads) t.join();
    return out;
}

} // namespace vresk
