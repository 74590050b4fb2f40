/*
 * Helpers that run programs inside a test folder, then judge what they left on disk. The two run
 * functions pass the folder on as the run's options, while the scanners decode images or match
 * file names to sort results. Scanning reads the folder as it is at that moment, so a test
 * normally waits with the polling helper first.
 */
#include "FarmSupport.h"

#include "imageio/ImageFile.h"
#include "imageio/Sha256.h"


#include <string_view>
#include <thread>

namespace vresk::farmtest {

Outcome run(std::vector<std::string> argv, const std::filesystem::path& folder) {
    return testing::run(std::move(argv), testing::RunOptions::in(folder));
}

Outcome vresk(std::vector<std::string> args, const std::filesystem::path& folder) {
    return testing::vresk(std::move(args), testing::RunOptions::in(folder));
}

std::map<std::string, std::string> digests(const std::filesystem::path& folder, const std::string& prefix) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; an empty prefix takes in every regular file.
        if (e.is_regular_file() && name.rfind(prefix, 0) == 0) all[name] = pixelDigest(readImage(e.path()));
    }
    return all;
}

std::vector<std::string> temporaryFiles(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // Any temporary name: ".NAME~xxxxxx.vtmp" as vresk makes them, or a plain ".tmp".
        const auto endsWith = [&](std::string_view end) {
            // The strict size comparison leaves out a file named just ".tmp", which has nothing
            // before the ending.
            return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
        };
        if (e.is_regular_file() && (endsWith(".tmp") || endsWith(".vtmp")))
            found.push_back(e.path().string());
    }
    return found;
}

PngFrames pngFrames(const std::filesystem::path& folder) {
    PngFrames frames;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().extension() != ".png") continue;
        try {
            (void)readImage(e.path());
            ++frames.whole;
        } catch (const std::exception&) {
            frames.broken.push_back(e.path().string());
        }
    }
    return frames;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // limit.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string submittedJob(const std::string& out) {
    const std::string lead = "submitted job ";
    const size_t at = out.find(lead);
    if (at == std::string::npos) return {};
    // For "submitted job 12 (slurm)" the lead ends at 14 and the next space is at 16, giving two
    // characters. With no later space the count becomes huge and substr stops at the end of the
    // text.
    const size_t end = out.find(' ', at + lead.size());
    return out.substr(at + lead.size(), end - at - lead.size());
}

} // namespace vresk::farmtest
