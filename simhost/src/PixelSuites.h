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

// The table of the three that serves `depth`.
inline const void* tableOf(Depth depth, const void* bits8, const void* bits16, const void* floats) noexcept {
    switch (depth) {
    case Depth::Bits8: return bits8;
    case Depth::Bits16: return bits16;
    case Depth::Float: return floats;
    }
    return nullptr;
}

} // namespace simhost::detail
