// The rules by which vresk render and vresk serve ask the host for a render, so
// that the page and the command line it names give the same pixels: a
// control's track (checked against what the effect declared), the shift of
// points into the layer's pixels, the render settings, and how far a smart
// render may reach around the layer.
#pragma once

#include "common/Values.h"
#include "imageio/Image.h"

#include <simhost/Host.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vresk {

// One control as the user set it: flag, parameter name, keys.
struct Control {
    const char* flag;
    const char* paramName;
    bool point;
    std::vector<KeyedText> keys;
};

// The host's track for a control, checking values against what the effect
// declared at parameter setup. Points are given in the file's pixel space and
// move into the layer's, whose first pixel lies at (originX, originY). Throws
// UsageError for a value the effect does not accept, Failure for an effect
// whose parameter is not of the control's kind.
simhost::ParamTrack controlTrack(const simhost::Host& host, const Control& c, int32_t index, int32_t originX,
                                 int32_t originY);

// How the host renders a frame, whichever command asks.
struct RenderChoice {
    Depth depth = Depth::Bits8;
    bool smart = true;
    int32_t quality = 0; // 1: high
    Downsample down;
    RatioValue aspect;
    int32_t totalTime = 1; // frames in the sequence
    unsigned threads = 1;
    std::optional<Rect> request; // the smart render's request; none: the host's own
};
simhost::RenderSettings renderSettings(const RenderChoice& choice);

// The reach a smart render asks for around `base` (the layer at the
// downsample), less where the output would exceed the image limits (a side of
// 65536, 2^27 pixels): a 65536 x 1 input still renders, with less room around it.
Rect reachAround(const Rect& base, const Downsample& down);

} // namespace vresk
