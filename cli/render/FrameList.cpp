#include "render/FrameList.h"

#include "imageio/ImageFile.h"

#include <simhost/Printable.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <system_error>

namespace vresk {

namespace {

// Why the frame's file is no finished frame; empty when it is one. vresk
// renames a file into place only once it has read back whole, but a file may
// have come from elsewhere, or from a run of a build that did not check. The
// quick look: a file, not empty, and for PNG and JPEG ending with the marker
// that closes the format (their decoders take a cut file without complaint, or
// only when its pixels are read). With `decode`, its pixels are read to the
// last too.
std::string notWhole(const std::filesystem::path& file, bool decode) {
    std::error_code ec;
    // A folder under the frame's name is no output.
    if (!std::filesystem::is_regular_file(file, ec)) return "not a file";
    if (std::filesystem::file_size(file, ec) == 0 || ec) return "it is empty";
    std::string ext = file.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto endsWith = [&](std::string_view marker) {
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        std::string tail(marker.size(), '\0');
        if (in.tellg() < static_cast<std::streamoff>(marker.size())) return false;
        in.seekg(-static_cast<std::streamoff>(marker.size()), std::ios::end).read(tail.data(), std::streamsize(tail.size()));
        return bool(in) && tail == marker;
    };
    if ((ext == ".jpg" || ext == ".jpeg") && !endsWith("\xFF\xD9")) return "it ends before its end-of-image marker";
    if (ext == ".png" && !endsWith(std::string_view("IEND\xAE\x42\x60\x82", 8)))
        return "it ends before its IEND chunk";
    if (!decode || !imageFilesAvailable()) return {};
    try {
        (void)readImage(file);
    } catch (const ImageError& e) {
        return e.what();
    }
    return {};
}

std::filesystem::path frameFile(const OutputPattern& output, int64_t frame, const std::filesystem::path& base) {
    const std::filesystem::path name = output.forFrame(frame);
    return base.empty() || name.is_absolute() ? name : base / name;
}

} // namespace

bool frameOutputPresent(const OutputPattern& output, int64_t frame, const std::filesystem::path& base) {
    // Counted often (farm status): the quick look. A render's --skip-existing
    // decodes what it skips.
    return notWhole(frameFile(output, frame, base), false).empty();
}

std::vector<int64_t> missingFrames(const OutputPattern& output, const std::vector<int64_t>& frames,
                                   const std::filesystem::path& base) {
    std::vector<int64_t> missing;
    for (int64_t f : frames)
        if (!frameOutputPresent(output, f, base)) missing.push_back(f);
    return missing;
}

std::vector<int64_t> framesOf(const FrameRange& range) {
    std::vector<int64_t> frames;
    frames.reserve(static_cast<size_t>(range.count()));
    for (int64_t i = 0; i < range.count(); ++i) frames.push_back(range.at(i));
    return frames;
}

std::vector<int64_t> framesToRender(const FrameRange& range, const OutputPattern* output, bool skipExisting) {
    std::vector<int64_t> frames = framesOf(range);
    if (!skipExisting || !output) return frames;
    std::vector<int64_t> todo;
    for (int64_t f : frames) {
        const std::filesystem::path file = frameFile(*output, f, {});
        std::error_code ec;
        const bool exists = std::filesystem::exists(std::filesystem::symlink_status(file, ec));
        const std::string why = exists ? notWhole(file, true) : "missing";
        if (why.empty())
            std::fprintf(stderr, "frame %lld: %s is there, skipped\n", static_cast<long long>(f),
                         simhost::printable(output->forFrame(f)).c_str());
        else if (exists)
            std::fprintf(stderr, "frame %lld: %s is there but is not a whole image (%s); it is rendered again\n",
                         static_cast<long long>(f), simhost::printable(output->forFrame(f)).c_str(),
                         simhost::printable(why).c_str());
        if (!why.empty()) todo.push_back(f);
    }
    return todo;
}

std::string frameDoneLine(int64_t frame, const std::string& path, double seconds) {
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    return "frame " + std::to_string(frame) + (path.empty() ? std::string(": rendered") : ": wrote " + path) +
           " (" + time + ")";
}

std::string describeFrames(const std::vector<int64_t>& frames) {
    std::string text;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(frames[i]);
        if (j > i) text += "-" + std::to_string(frames[j]);
        i = j + 1;
    }
    return text;
}

} // namespace vresk
