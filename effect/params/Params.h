// The four controls: their definitions and how their values are read at the
// time being rendered.
#pragma once

#include "kestrix/KestrixHost.h"

#include <cstdint>

namespace vresk {

// Positions in the host's parameter list; 0 is the input layer.
enum : int32_t {
    ParamIndexLayer = 0,
    ParamIndexFrom = 1,
    ParamIndexTo = 2,
    ParamIndexReach = 3,
    ParamIndexRadius = 4
};

// The input layer and the four controls.
inline constexpr int32_t ParamCount = 5;

struct PointValue {
    double x;
    double y;
};

// The four values one render or pre-render works from.
struct WarpParams {
    double reach;  // percent
    double radius; // full-resolution square units
    PointValue from; // layer buffer pixels
    PointValue to;
};

// A slider's value at the current time. A refused checkout reads as 0.0.
double readSliderValue(const HostInput* in, int32_t index);

// A point's value at the current time. A refused checkout reads as (0.0, 0.0).
PointValue readPointValue(const HostInput* in, int32_t index);

// Reads Reach, Radius, From and To, in that order, each checked out and given
// back at once.
WarpParams readWarpParams(const HostInput* in);

// The parameter setup command: the input layer and the four controls, added
// through the host's parameter callback.
KxErr setupParams(HostInput* in, HostOutput* out, ParamRecord** params);

} // namespace vresk
