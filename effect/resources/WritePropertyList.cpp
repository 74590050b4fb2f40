// Writes the property-list bytes to a file for the Windows resource script.
// Built and run with the build machine's own compiler during a cross build.
#include "identity/PropertyListData.h"
#include "resources/WriteWhole.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const auto& bytes = vresk::identity::piplBytes;
    return writeWhole(argv[1], bytes.data(), bytes.size());
}
