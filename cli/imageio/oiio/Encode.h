// An output's header and pixels as the file stores them: its type, the
// attributes carried from the input and its encoding, the channels in order.
#pragma once

#include "imageio/oiio/Library.h"

#include <string>
#include <vector>

namespace vresk::oiio {

// The type of the file's samples: the source's where the format holds it.
TypeDesc fileType(const std::string& format, Depth depth, const WriteOptions& options);

// The input's attributes, pixel aspect and encoding on an output's header.
void describeOutput(ImageSpec& imageSpec, const std::string& format, const WriteOptions& options);

// The colour space an ICC profile is made for ("RGB ", "GRAY", "CMYK"); empty
// when there is none.
std::string profileSpace(const OIIO::ImageSpec& imageSpec);


// The pixels as the file's channels, in the buffer's own type: straight alpha
// for PNG with our rounding, premultiplied for every other format (the
// library unassociates where a format asks for it).
struct Encoded {
    TypeDesc type;
    std::vector<unsigned char> bytes;
    std::vector<uint16_t> wide; // straight 16-bit rows, as made
    const void* data() const { return wide.empty() ? static_cast<const void*>(bytes.data()) : wide.data(); }
};

Encoded encodePixels(const Image& image, const std::vector<int>& picks, bool straight, TypeDesc file);

} // namespace vresk::oiio
