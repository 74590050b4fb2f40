// An OpenEXR file's channels as layers ("diffuse.R" is R of layer "diffuse"),
// and the words both codecs use for a layer chosen or missing, so that a file
// is described and refused alike on every system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vresk {

// "diffuse" of "diffuse.R"; "" (the unnamed layer) of "R".
std::string layerName(const std::string& channel);
// "R" of "diffuse.R" and of "R".
std::string baseName(const std::string& channel);

// "a, b, c".
std::string joined(const std::vector<std::string>& items);

// The file has no channel that makes a picture: an ImageError naming those it has.
[[noreturn]] void throwNoColour(const std::filesystem::path& path, const std::vector<std::string>& channels);

// The layer `asked` names among `layers` (not empty; "" the unnamed one), or
// the first where none is asked; an ImageError naming them where it is not one.
std::string chosenLayer(const std::filesystem::path& path, const std::vector<std::string>& layers,
                        const std::string& asked);

// The warning naming the channels `left` out of the output of `layer`; "--layer
// chooses" where the file has `layers` more than one.
std::string leftOutWarning(const std::filesystem::path& path, const std::string& layer,
                           const std::vector<std::string>& left, size_t layers);

} // namespace vresk
