/*
 * Copies images between vresk's own type and the simulated host's, matching depths by name so that
 * neither enum depends on the other's numeric values.
 */
#include "common/HostImage.h"

#include <cstring>

namespace vresk {

simhost::Depth toHostDepth(Depth d) {
    switch (d) {
    case Depth::Bits8: return simhost::Depth::Bits8;
    case Depth::Bits16: return simhost::Depth::Bits16;
    case Depth::Float: return simhost::Depth::Float;
    }
    return simhost::Depth::Bits8;
}

Depth fromHostDepth(simhost::Depth d) {
    switch (d) {
    case simhost::Depth::Bits8: return Depth::Bits8;
    case simhost::Depth::Bits16: return Depth::Bits16;
    case simhost::Depth::Float: return Depth::Float;
    }
    return Depth::Bits8;
}

simhost::Image toHostImage(const Image& image) {
    simhost::Image out(image.width(), image.height(), toHostDepth(image.depth()));
    // Rows are copied one at a time because each image lays out its own; the host's row must hold
    // at least image.rowBytes() bytes.
    for (int32_t y = 0; y < image.height(); ++y)
        std::memcpy(out.rowData(y), static_cast<const unsigned char*>(image.bytes()) + y * image.rowBytes(),
                    image.rowBytes());
    return out;
}

Image fromHostImage(const simhost::Image& image) {
    Image out(fromHostDepth(image.depth()), image.width(), image.height());
    for (int32_t y = 0; y < image.height(); ++y)
        std::memcpy(static_cast<unsigned char*>(out.bytes()) + y * out.rowBytes(), image.rowData(y),
                    out.rowBytes());
    // The origin is carried over only in this direction, since toHostImage hands over a layer that
    // starts at (0, 0).
    out.originX = image.originX();
    out.originY = image.originY();
    return out;
}

} // namespace vresk
