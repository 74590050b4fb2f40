// What the per-depth suites (Iterate.cpp, Sampling.cpp) share: reaching a pixel
// of a world, and refusing a world of another depth.
#pragma once

#include "State.h"

#include <cstdint>
#include <string>

namespace simhost::detail {

template <class P>
inline P* pixelAt(const World& w, int64_t x, int64_t y) noexcept {
    return reinterpret_cast<P*>(static_cast<unsigned char*>(w.data) + y * int64_t(w.rowBytes) +
                                x * int64_t(sizeof(P)));
}

// True when the world may be read or written as pixels of type P.
template <class P>
inline bool depthMatches(Command::State* s, const World* w, const char* op) {
    Depth d;
    if (worldDepth(w, d) && d != PixelTraits<P>::depth) {
        if (s)
            s->violation(std::string(op) + ": a " + depthName(d) + " world given to the " +
                         depthName(PixelTraits<P>::depth) + " suite");
        return false;
    }
    return true;
}

} // namespace simhost::detail
