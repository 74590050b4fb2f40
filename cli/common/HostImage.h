// What vresk render and vresk serve share in talking to the simulated host:
// its clock, how far a smart render may reach, and images in its terms.
#pragma once

#include "imageio/Image.h"

#include <simhost/Image.h>

#include <cstdint>

namespace vresk {

// Frames are whole steps of the host's clock: 24 units a second, one unit a frame.
inline constexpr uint32_t TimeScale = 24;

// How far a smart render's output may reach beyond the layer, in full-resolution
// pixels: the effect's output grows around the end of the drag, and the host asks
// for at most this much more than the layer so that a far-away drag cannot make
// it allocate without limit.
inline constexpr int32_t OutputReach = 1024;

simhost::Depth toHostDepth(Depth d);
Depth fromHostDepth(simhost::Depth d);

// The layer as the host holds it: its first pixel is layer (0, 0).
simhost::Image toHostImage(const Image& image);
// The host's output, with its origin in layer pixels.
Image fromHostImage(const simhost::Image& image);

// A 16.16 fixed-point value of the host's records.
inline double fixedToDouble(KxFixed v) { return static_cast<double>(v) / 65536.0; }

// Division rounding toward negative and positive infinity (b > 0).
inline int32_t floorDiv(int32_t a, int32_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
inline int32_t ceilDiv(int32_t a, int32_t b) { return -floorDiv(-a, b); }

} // namespace vresk
