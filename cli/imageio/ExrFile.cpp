// OpenEXR through the library's own scanline/tiled reader. EXR colour is
// premultiplied already, which is what the host works in.
#include "imageio/ImageFile.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfTestFile.h>

#include <cstring>

#include "imageio/AtomicFile.h"

namespace vresk {

Image readExr(const std::filesystem::path& path) {
    const std::string name = path.string();
    bool tiled = false, deep = false, multiPart = false;
    if (!Imf::isOpenExrFile(name.c_str(), tiled, deep, multiPart))
        throw ImageError(filePrefix(path) + "is not an OpenEXR file");
    if (deep) throw ImageError(filePrefix(path) + "holds deep data, which is not supported");
    try {
        Imf::InputFile file(name.c_str());
        const Imf::Header& header = file.header();
        const Imath::Box2i data = header.dataWindow();
        const Imath::Box2i display = header.displayWindow();
        const int64_t width = int64_t{data.max.x} - data.min.x + 1;
        const int64_t height = int64_t{data.max.y} - data.min.y + 1;
        if (std::string why = checkImageSize(width, height); !why.empty())
            throw ImageError(filePrefix(path) + why);

        const Imf::ChannelList& channels = header.channels();
        const bool rgb = channels.findChannel("R") && channels.findChannel("G") &&
                         channels.findChannel("B");
        const bool luminance = channels.findChannel("Y") != nullptr;
        if (!rgb && !luminance) {
            std::string names;
            for (auto it = channels.begin(); it != channels.end(); ++it)
                names += std::string(names.empty() ? "" : ", ") + it.name();
            throw ImageError(filePrefix(path) + "has no R, G, B or Y channels (it has: " +
                             (names.empty() ? "none" : names) + ")");
        }

        Image image(Depth::Float, static_cast<int32_t>(width), static_cast<int32_t>(height));
        PixelFloat* pixels = image.data<PixelFloat>();
        const size_t xStride = sizeof(PixelFloat);
        const size_t yStride = xStride * static_cast<size_t>(width);
        auto slice = [&](float* first, double fill) {
            return Imf::Slice::Make(Imf::FLOAT, first, data, xStride, yStride, 1, 1, fill);
        };
        Imf::FrameBuffer frameBuffer;
        if (rgb) {
            frameBuffer.insert("R", slice(&pixels->red, 0.0));
            frameBuffer.insert("G", slice(&pixels->green, 0.0));
            frameBuffer.insert("B", slice(&pixels->blue, 0.0));
        } else {
            frameBuffer.insert("Y", slice(&pixels->red, 0.0));
        }
        // A file without alpha is opaque.
        frameBuffer.insert("A", slice(&pixels->alpha, 1.0));
        file.setFrameBuffer(frameBuffer);
        file.readPixels(data.min.y, data.max.y);
        if (!rgb) {
            const size_t count = static_cast<size_t>(width * height);
            for (size_t i = 0; i < count; ++i) pixels[i].green = pixels[i].blue = pixels[i].red;
        }
        image.originX = data.min.x;
        image.originY = data.min.y;
        image.frame = {display.min.x, display.min.y, display.max.x + 1, display.max.y + 1};
        return image;
    } catch (const ImageError&) {
        throw;
    } catch (const std::exception& e) {
        throw ImageError(filePrefix(path) + "is damaged or unreadable: " + e.what());
    }
}

void writeExr(const std::filesystem::path& path, const Image& image) {
    Image converted;
    const Image* source = &image;
    if (image.depth() != Depth::Float) {
        converted = convertDepth(image, Depth::Float);
        source = &converted;
    }
    const Bounds b = source->bounds();
    const Imath::Box2i dataWindow({b.left, b.top}, {b.right - 1, b.bottom - 1});
    const Bounds f = source->frame.width() > 0 && source->frame.height() > 0 ? source->frame : b;
    const Imath::Box2i displayWindow({f.left, f.top}, {f.right - 1, f.bottom - 1});

    AtomicFile out(path);
    try {
        Imf::Header header(displayWindow, dataWindow, 1.0f, Imath::V2f(0, 0), 1.0f,
                           Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);
        for (const char* c : {"R", "G", "B", "A"}) header.channels().insert(c, Imf::Channel(Imf::FLOAT));
        const std::string tempName = out.tempPath().string();
        Imf::OutputFile file(tempName.c_str(), header);
        // The library writes through a const-less pointer but never changes the pixels.
        auto* pixels = const_cast<PixelFloat*>(source->data<PixelFloat>());
        const size_t xStride = sizeof(PixelFloat);
        const size_t yStride = xStride * static_cast<size_t>(source->width());
        auto slice = [&](float* first) {
            return Imf::Slice::Make(Imf::FLOAT, first, dataWindow, xStride, yStride);
        };
        Imf::FrameBuffer frameBuffer;
        frameBuffer.insert("R", slice(&pixels->red));
        frameBuffer.insert("G", slice(&pixels->green));
        frameBuffer.insert("B", slice(&pixels->blue));
        frameBuffer.insert("A", slice(&pixels->alpha));
        file.setFrameBuffer(frameBuffer);
        file.writePixels(source->height());
    } catch (const std::exception& e) {
        throw ImageError(filePrefix(path) + "cannot be written: " + e.what());
    }
    out.commit();
}

} // namespace vresk
