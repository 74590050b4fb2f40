/*
 * Splits channel names at their last dot into a layer and a base name, and words the messages that
 * list channels or layers. The lists all pass through joined, and the messages start with
 * filePrefix, so an error and a warning about one file read alike.
 */
#include "imageio/ChannelLayers.h"

#include "imageio/ImageFile.h"

#include <algorithm>

namespace vresk {

std::string baseName(const std::string& channel) {
    const size_t dot = channel.rfind('.');
    return dot == std::string::npos ? channel : channel.substr(dot + 1);
}
std::string layerName(const std::string& channel) {
    // The last dot counts, so "a.b.R" is R of layer "a.b", not "b.R" of layer "a".
    const size_t dot = channel.rfind('.');
    return dot == std::string::npos ? std::string() : channel.substr(0, dot);
}

std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
}

void throwNoColour(const std::filesystem::path& path, const std::vector<std::string>& channels) {
    throw ImageError(filePrefix(path) + "has no R, G, B, Y or A channels (it has: " +
                     (channels.empty() ? std::string("none") : joined(channels)) + ")");
}

std::string chosenLayer(const std::filesystem::path& path, const std::vector<std::string>& layers,
                        const std::string& asked) {
    if (asked.empty()) return layers.front();
    if (std::find(layers.begin(), layers.end(), asked) == layers.end()) {
        std::vector<std::string> named;
        // The unnamed layer is an empty string, which would leave a gap in the list, so it gets
        // words of its own; named layers are quoted.
        for (const auto& l : layers) named.push_back(l.empty() ? "(unnamed: R, G, B)" : "'" + l + "'");
        throw ImageError(filePrefix(path) + "has no colour layer '" + asked + "' (it has: " + joined(named) + ")");
    }
    return asked;
}

std::string leftOutWarning(const std::filesystem::path& path, const std::string& layer,
                           const std::vector<std::string>& left, size_t layers) {
    if (left.empty()) return {};
    // The hint about --layer appears only from two layers up, where another choice exists.
    return filePrefix(path) + "warping " + (layer.empty() ? std::string("its colour channels") : "layer '" + layer + "'") +
           " only; channels not in the output: " + joined(left) + (layers > 1 ? " (--layer chooses another layer)" : "");
}

} // namespace vresk
