// Writes bytes made at build time to a file, whole or not at all: beside the
// target first, then renamed, so that no half-written file is left. For the
// build machine's own generators of a cross build.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// 0 when written; 1, with the reason on stderr, when not.
inline int writeWhole(const std::string& target, const void* bytes, std::size_t size) {
    const std::string partial = target + ".partial";
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (!f) {
        std::perror(partial.c_str());
        return 1;
    }
    const bool written = std::fwrite(bytes, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written || std::rename(partial.c_str(), target.c_str()) != 0) {
        std::perror(target.c_str());
        std::remove(partial.c_str());
        return 1;
    }
    return 0;
}
