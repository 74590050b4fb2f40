// SHA-256 (FIPS 180-4). Where the build has OpenSSL's libcrypto, it computes the
// digest (with the processor's SHA instructions where there are some); the
// Windows build, which has no OpenSSL, and a build asked for the portable code
// use the small implementation here. Both give the same digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vresk {

class Image;

class Sha256 {
public:
    enum class Engine { Best, Portable };
    explicit Sha256(Engine engine = Engine::Best);
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    std::array<uint8_t, 32> finish(); // the object is spent afterwards
    std::string finishHex();

    // True when this object hashes through OpenSSL.
    bool usesLibrary() const noexcept { return library_ != nullptr; }

    struct Library; // the library's context, in the source file

private:
    void compress(const uint8_t* block);
    std::unique_ptr<Library> library_;
    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> buffer_{};
    size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};

// Digest of the pixels as they lie in memory, row after row without padding.
std::string pixelDigest(const Image& image);

} // namespace vresk
