#include "imageio/ExrLuminance.h"

#include "imageio/ImageFile.h"

#include <ImfChromaticitiesAttribute.h>
#include <ImfHeader.h>
#include <ImfMultiPartInputFile.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>

#include <vector>

namespace vresk {

namespace {

std::string compressionName(Imf::Compression c) {
    switch (c) {
    case Imf::NO_COMPRESSION: return "none";
    case Imf::RLE_COMPRESSION: return "rle";
    case Imf::ZIPS_COMPRESSION: return "zips";
    case Imf::ZIP_COMPRESSION: return "zip";
    case Imf::PIZ_COMPRESSION: return "piz";
    case Imf::PXR24_COMPRESSION: return "pxr24";
    case Imf::B44_COMPRESSION: return "b44";
    case Imf::B44A_COMPRESSION: return "b44a";
    case Imf::DWAA_COMPRESSION: return "dwaa";
    case Imf::DWAB_COMPRESSION: return "dwab";
    default: return {};
    }
}

} // namespace

bool isLuminanceChromaExr(const std::filesystem::path& path) {
    try {
        Imf::RgbaInputFile file(path.string().c_str());
        return (file.channels() & Imf::WRITE_C) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

LuminanceChromaHeader readLuminanceChromaHeader(const std::filesystem::path& path) {
    try {
        Imf::RgbaInputFile file(path.string().c_str());
        const Imf::Header& h = file.header();
        const Imath::Box2i data = h.dataWindow(), display = h.displayWindow();
        LuminanceChromaHeader out;
        out.width = static_cast<int32_t>(int64_t{data.max.x} - data.min.x + 1);
        out.height = static_cast<int32_t>(int64_t{data.max.y} - data.min.y + 1);
        out.originX = data.min.x;
        out.originY = data.min.y;
        out.frame = {display.min.x, display.min.y, display.max.x + 1, display.max.y + 1};
        out.pixelAspect = h.pixelAspectRatio();
        out.compression = compressionName(h.compression());
        if (Imf::hasChromaticities(h)) {
            const Imf::Chromaticities& c = Imf::chromaticities(h);
            out.chromaticities = std::array<float, 8>{c.red.x, c.red.y, c.green.x, c.green.y,
                                                      c.blue.x, c.blue.y, c.white.x, c.white.y};
        }
        Imf::MultiPartInputFile parts(path.string().c_str());
        if (parts.parts() > 1)
            out.warnings.push_back("warping its first part only; the other " + std::to_string(parts.parts() - 1) +
                                   " parts are not in the output");
        return out;
    } catch (const std::exception& e) {
        throw ImageError(filePrefix(path) + "is damaged or unreadable: " + e.what());
    }
}

void readLuminanceChromaPixels(const std::filesystem::path& path, PixelFloat* out) {
    try {
        Imf::RgbaInputFile file(path.string().c_str());
        const Imath::Box2i data = file.dataWindow();
        const size_t width = size_t(int64_t{data.max.x} - data.min.x + 1);
        const size_t height = size_t(int64_t{data.max.y} - data.min.y + 1);
        std::vector<Imf::Rgba> pixels(width * height);
        file.setFrameBuffer(Imf::ComputeBasePointer(pixels.data(), data), 1, width);
        file.readPixels(data.min.y, data.max.y);
        for (size_t i = 0; i < pixels.size(); ++i)
            out[i] = {pixels[i].a, pixels[i].r, pixels[i].g, pixels[i].b};
    } catch (const std::exception& e) {
        throw ImageError(filePrefix(path) + "is damaged: " + e.what());
    }
}

} // namespace vresk
