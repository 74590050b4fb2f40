// SHA-256 (FIPS 180-4), small and dependency-free so that every build, the
// Windows one included, can print the same digest of a render.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vresk {

class Image;

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    std::array<uint8_t, 32> finish(); // the object is spent afterwards
    std::string finishHex();

private:
    void compress(const uint8_t* block);
    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> buffer_{};
    size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};

// Digest of the pixels as they lie in memory, row after row without padding.
std::string pixelDigest(const Image& image);

} // namespace vresk
