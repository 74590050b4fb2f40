// The channels an output is written with: the input's set where the output
// holds it and the pixels need no more.
#pragma once

#include "imageio/oiio/Library.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vresk::oiio {

// The channels a file is written with: indices into R, G, B, A, in the file's order.
struct ChannelPlan {
    std::vector<int> picks;
    std::vector<std::string> names;
    int alpha = -1;    // where alpha is among them
    bool cmyk = false; // written as inks (the library converts the RGB)
};


// The input's channel set where the output holds it and the pixels need no
// more (an opaque result of an RGB file stays RGB, a grey file's grey); more
// channels, each named in a warning, where the render made more of them.
ChannelPlan planChannels(const std::filesystem::path& path, const std::string& format, bool canAlpha,
                         const FileAttributes* source, const Image& image, std::vector<std::string>& warnings);

} // namespace vresk::oiio
