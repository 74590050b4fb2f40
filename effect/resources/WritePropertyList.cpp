// Writes the property-list bytes to a file for the Windows resource script.
// Built and run with the build machine's own compiler during a cross build.
#include "identity/PropertyListData.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    // Written beside the target and renamed, so no half-written file is left.
    const std::string target = argv[1];
    const std::string partial = target + ".partial";
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (!f) {
        std::perror(partial.c_str());
        return 1;
    }
    const auto& bytes = vresk::identity::piplBytes;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written || std::rename(partial.c_str(), target.c_str()) != 0) {
        std::perror(target.c_str());
        std::remove(partial.c_str());
        return 1;
    }
    return 0;
}
