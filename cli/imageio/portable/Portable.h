// The pieces of the portable codec (Codec.cpp) that its readers and writers
// share or hand back: each reader takes the whole file in memory, each
// encoder returns the whole file.
#pragma once

#include "imageio/ChannelPlan.h"
#include "imageio/ImageCodec.h"
#include "imageio/ImageFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vresk {

// What the Windows build keeps of a file: the names of what it leaves out.
struct FileAttributes : StoredChannels {
    std::vector<std::string> left;
    std::string subsampling; // a JPEG's, kept when JPEG is written
};

} // namespace vresk

namespace vresk::portable {

// Throws unless the point lies where vresk can place it.
void checkPlacement(const std::filesystem::path& path, int64_t x, int64_t y, const char* what);

std::unique_ptr<ReaderBackend> openPng(const std::filesystem::path& path, std::vector<unsigned char> bytes);
std::unique_ptr<ReaderBackend> openJpeg(const std::filesystem::path& path, std::vector<unsigned char> bytes);
std::unique_ptr<ReaderBackend> openExr(const std::filesystem::path& path, std::vector<unsigned char> bytes,
                                       const ReadOptions& options);

// zlib's stream of `raw` at `level`; `shown` names the file in an error.
std::string deflate(const std::vector<unsigned char>& raw, int level, const std::filesystem::path& shown);
std::string encodePng(const Image& image, const std::vector<int>& picks, double aspect,
                      const std::filesystem::path& shown);
std::string encodeExr(const Image& source, const ChannelPlan& plan, bool half, int compression, double aspect,
                      const std::filesystem::path& shown);

} // namespace vresk::portable
