// Which of a file's channels make the picture: the layers of a part that hold
// colour, the channels of one, and what their types say of its depth.
#pragma once

#include "imageio/ChannelLayers.h"
#include "imageio/oiio/Library.h"

#include <string>
#include <vector>

namespace vresk::oiio {

// Channel indices of one layer's colour and alpha.
struct ChannelPick {
    int r = -1, g = -1, b = -1, a = -1, y = -1;
    bool rgb() const { return r >= 0 && g >= 0 && b >= 0; }
    bool colour() const { return rgb() || y >= 0; }
    bool alphaOnly() const { return !colour() && a >= 0; }
    std::vector<int> used() const {
        std::vector<int> u;
        for (int c : rgb() ? std::array{r, g, b, a} : std::array{y, a, -1, -1})
            if (c >= 0) u.push_back(c);
        return u;
    }
};

ChannelPick pickChannels(const ImageSpec& imageSpec, const std::string& layer);

// The layers of a part that hold colour, in channel order ("" is the unnamed
// one). A part with no colour at all offers its layers of alpha alone (a matte).
std::vector<std::string> colourLayers(const ImageSpec& imageSpec);

std::string partLabel(int index, const ImageSpec& imageSpec);
Depth depthOf(const ImageSpec& imageSpec, const ChannelPick& pick);
std::string pixelTypeOf(const ImageSpec& imageSpec, const ChannelPick& pick);

} // namespace vresk::oiio
