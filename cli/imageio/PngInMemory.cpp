// PNG in memory through OpenImageIO, for the page of vresk serve: the page asks
// for a new picture on every change, so fast compression matters more than a
// small file. Part of the image module, so that OpenImageIO loads only with it.
#include "imageio/ImageCodec.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <stdexcept>
#include <vector>

namespace vresk {

namespace {

// Float and 16-bit pixels go to 16 bits straight alpha exactly as the file
// writer does, so that a saved render equals the file vresk render writes.
std::vector<uint16_t> straight16(const Image& image) {
    const size_t count = size_t(image.width()) * image.height();
    std::vector<uint16_t> out(count * 4);
    if (image.depth() == Depth::Bits16) {
        unpremultiplyRows(image.data<Pixel16>(), out.data(), count);
        return out;
    }
    const PixelFloat* in = image.data<PixelFloat>();
    for (size_t i = 0; i < count; ++i) {
        const PixelFloat p = in[i];
        const float inv = p.alpha > 0.0f ? 1.0f / p.alpha : 0.0f;
        uint16_t* o = out.data() + i * 4;
        o[0] = floatTo16(p.red * inv);
        o[1] = floatTo16(p.green * inv);
        o[2] = floatTo16(p.blue * inv);
        o[3] = floatTo16(p.alpha);
    }
    return out;
}

} // namespace

std::string encodePngInMemory(const Image& image, bool fileDepth) {
    const size_t count = size_t(image.width()) * image.height();
    const bool deep = fileDepth && image.depth() != Depth::Bits8;
    std::vector<uint8_t> rgba8;
    std::vector<uint16_t> rgba16;
    if (deep) {
        rgba16 = straight16(image);
    } else {
        rgba8.resize(count * 4);
        if (image.depth() == Depth::Bits8) {
            unpremultiplyRows(image.data<Pixel8>(), rgba8.data(), count);
        } else {
            const std::vector<uint16_t> wide = straight16(image);
            for (size_t i = 0; i < wide.size(); ++i) rgba8[i] = narrow16To8(wide[i]);
        }
    }

    OIIO::ImageSpec imageSpec(image.width(), image.height(), 4, deep ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
    // The file's pixel space, as vresk render writes it (a browser ignores it).
    imageSpec.x = image.originX;
    imageSpec.y = image.originY;
    // The pixels are straight already; OpenImageIO must not divide them again.
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    imageSpec.attribute("png:compressionLevel", 1);
    // The Sub filter alone: nearly the size of the adaptive choice at a
    // fraction of its time.
    imageSpec.attribute("png:filter", 16);
    std::vector<unsigned char> bytes;
    OIIO::Filesystem::IOVecOutput proxy(bytes);
    auto out = OIIO::ImageOutput::create("png");
    if (!out) throw std::runtime_error("no PNG writer: " + OIIO::geterror());
    out->set_ioproxy(&proxy);
    const void* data = deep ? static_cast<const void*>(rgba16.data()) : static_cast<const void*>(rgba8.data());
    if (!out->open("render.png", imageSpec) || !out->write_image(imageSpec.format, data) || !out->close())
        throw std::runtime_error("the PNG could not be made: " + out->geterror());
    return std::string(bytes.begin(), bytes.end());
}

} // namespace vresk
