/*
 * Finds the channels that make the picture by their names, and derives depth and type from those
 * alone. colourLayers runs pickChannels on the layer of each channel to see which layers can be
 * shown. The pick for a layer then goes to depthOf and pixelTypeOf, which look only at its used
 * channels, so an extra channel of another type does not change the result. No state is kept
 * between calls.
 */
#include "imageio/oiio/Layers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace vresk::oiio {

ChannelPick pickChannels(const ImageSpec& imageSpec, const std::string& layer) {
    ChannelPick p;
    // Capitals as the format names them; lowercase r, g, b, a, y where a
    // writer used those and the capital is not there too.
    for (const bool exact : {true, false})
        for (int i = 0; i < imageSpec.nchannels; ++i) {
            const std::string& name = imageSpec.channelnames[static_cast<size_t>(i)];
            if (layerName(name) != layer) continue;
            std::string base = baseName(name);
            if (!exact && base.size() == 1) base[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(base[0])));
            // The first match keeps the slot, so a capital from the first pass beats a lowercase
            // letter in the second, and of two equal names the lower index wins.
            auto take = [&](int& slot) {
                if (slot < 0) slot = i;
            };
            if (base == "R") take(p.r);
            else if (base == "G") take(p.g);
            else if (base == "B") take(p.b);
            else if (base == "A") take(p.a);
            else if (base == "Y") take(p.y);
        }
    // The library's own alpha mark is a fallback for the unnamed layer only, and is ignored when
    // it points into a named layer.
    if (p.a < 0 && layer.empty() && imageSpec.alpha_channel >= 0 && imageSpec.alpha_channel < imageSpec.nchannels &&
        layerName(imageSpec.channelnames[static_cast<size_t>(imageSpec.alpha_channel)]).empty())
        p.a = imageSpec.alpha_channel;
    return p;
}

std::vector<std::string> colourLayers(const ImageSpec& imageSpec) {
    std::vector<std::string> layers, mattes;
    for (const std::string& name : imageSpec.channelnames) {
        const std::string layer = layerName(name);
        const ChannelPick pick = pickChannels(imageSpec, layer);
        std::vector<std::string>& into = pick.colour() ? layers : mattes;
        // A layer comes up once per channel, so the search keeps it listed once.
        if ((pick.colour() || pick.alphaOnly()) && std::find(into.begin(), into.end(), layer) == into.end())
            into.push_back(layer);
    }
    return layers.empty() ? mattes : layers;
}

std::string partLabel(int index, const ImageSpec& imageSpec) {
    const std::string name = imageSpec.get_string_attribute("name");
    return "part " + std::to_string(index) + (name.empty() ? "" : " '" + name + "'");
}

// One floating-point channel, or an integer wider than 16 bits, makes the whole picture Float.
// 8-bit colour with 16-bit alpha gives Bits16.
Depth depthOf(const ImageSpec& imageSpec, const ChannelPick& pick) {
    size_t widest = 0;
    bool integer = true;
    for (int c : pick.used()) {
        const TypeDesc t = imageSpec.channelformat(c);
        widest = std::max(widest, t.size());
        integer = integer && !t.is_floating_point() && t.size() <= 2;
    }
    if (!integer) return Depth::Float;
    return widest <= 1 ? Depth::Bits8 : Depth::Bits16;
}

std::string pixelTypeOf(const ImageSpec& imageSpec, const ChannelPick& pick) {
    TypeDesc widest = TypeDesc::UNKNOWN;
    for (int c : pick.used()) {
        const TypeDesc t = imageSpec.channelformat(c);
        // On equal sizes the earlier channel in used() order stays.
        if (widest == TypeDesc::UNKNOWN || t.size() > widest.size()) widest = t;
    }
    return widest.c_str();
}


} // namespace vresk::oiio
