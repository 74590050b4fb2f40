// PNG files made in memory, for the page of vresk serve, by the image module.
#include "serve/Png.h"

#include "imageio/ImageFile.h"

#include <stdexcept>

namespace vresk {

std::string encodePng(const Image& image, PngDepth depth) {
    try {
        return pngInMemory(image, depth == PngDepth::File);
    } catch (const ImageError& e) {
        throw std::runtime_error(e.what());
    }
}

} // namespace vresk
