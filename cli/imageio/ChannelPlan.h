// Which channels a file is written with, decided the same way whichever codec
// writes it: the input's channel set where the output's format holds it and
// the pixels need no more (an opaque render of an RGB file stays RGB, a grey
// file's grey), more channels, each named in a warning, where the render made
// more of them.
#pragma once

#include "imageio/Image.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vresk {

// How a file stored its pixels, for an output that can store them so too.
struct StoredChannels {
    bool alpha = true;            // it has an alpha channel
    bool grey = false;            // luminance alone (Y, or a grey PNG, TIFF or JPEG)
    bool matte = false;           // alpha alone
    bool cmyk = false;            // inks, read as RGB
    bool luminanceChroma = false; // an EXR's Y, RY, BY, read as RGB
};

// The channels a file is written with: indices into R, G, B, A, in the file's order.
struct ChannelPlan {
    std::vector<int> picks;
    std::vector<std::string> names; // "Y" for grey
    int alpha = -1;    // where alpha is among them
    bool cmyk = false; // written as inks (the library converts the RGB)
};

// A format as messages name it: "OpenEXR", "PNG", "TIFF", ...
std::string formatLabel(const std::string& format);

// `format`: the writer's name for it ("openexr", "png", "jpeg", "tiff", ...);
// `canAlpha`: whether it stores alpha; `source`: the input's, if any.
ChannelPlan planChannels(const std::filesystem::path& path, const std::string& format, bool canAlpha,
                         const StoredChannels* source, const Image& image, std::vector<std::string>& warnings);

} // namespace vresk
