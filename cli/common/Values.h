// Parsing the values of command-line flags. Every failure is a UsageError whose
// message names the flag and the text that was given.
#pragma once

#include "common/Errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vresk {

// A decimal number, nothing before or after it; finite.
double parseNumber(std::string_view flag, std::string_view text);
// A whole number within min..max.
int64_t parseInteger(std::string_view flag, std::string_view text, int64_t min, int64_t max);
// A whole number from 0 to 2^64 - 1 (a seed): no sign, no fraction, no exponent.
uint64_t parseUnsigned(std::string_view flag, std::string_view text);
// A time limit in seconds, 0 (no limit) to MaxSeconds; finite.
inline constexpr double MaxSeconds = 1000000.0;
double parseSeconds(std::string_view flag, std::string_view text);

struct PointValue {
    double x = 0.0;
    double y = 0.0;
};
PointValue parsePoint(std::string_view flag, std::string_view text); // "X,Y"

// One value of a control, at a frame when keyframed ("F:value").
struct KeyedText {
    std::optional<int64_t> frame;
    std::string value;
};
// Splits every use of a flag into its frame and value; either every use names a
// frame, or there is a single use without one. Two keys at one frame are refused.
std::vector<KeyedText> splitKeys(std::string_view flag, const std::vector<std::string>& uses);

struct RatioValue {
    int32_t num = 1;
    uint32_t den = 1;
};
RatioValue parseRatio(std::string_view flag, std::string_view text); // "N/D" or "N", both > 0

struct Downsample {
    int32_t x = 1;
    int32_t y = 1;
};
Downsample parseDownsample(std::string_view flag, std::string_view text); // "N" or "NxM"

// Frames A to B every N: "A", "A-B" or "A-BxN"; A and B may be negative
// ("-10--1", "-5-5"). `last` is the last frame rendered (10-20x4: 10, 14, 18).
struct FrameRange {
    int64_t first = 0;
    int64_t last = 0;
    int64_t step = 1;
    int64_t count() const { return (last - first) / step + 1; }
    int64_t at(int64_t index) const { return first + index * step; }
};
FrameRange parseFrames(std::string_view flag, std::string_view text);

struct CardSize {
    int32_t width = 0;
    int32_t height = 0;
};
CardSize parseSize(std::string_view flag, std::string_view text); // "WxH"

// A file name with at most one frame number field, for inputs and outputs:
// %d or %0Nd (printf's padding, %% for a percent sign), or a run of # or @, one
// digit each (#### and @@@@ are %04d; a minus sign goes before the digits), that
// is not followed by a letter or digit (take#2.png has none). Only the last
// component is read: folder names are kept as they are. The name is never used
// as a printf format.
class FramePattern {
public:
    FramePattern() = default;
    // `what` names the flag in messages ("output", "input"); throws UsageError.
    FramePattern(std::string_view text, std::string_view what = "output");
    bool hasFrameField() const { return hasField_; }
    std::string forFrame(int64_t frame) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string before_;
    std::string after_;
    int width_ = 0;
    bool printfStyle_ = false;
    bool hasField_ = false;
};
using OutputPattern = FramePattern;

// A size in bytes: a number with an optional unit K, M, G or T (powers of 1024,
// an optional B or iB after it).
uint64_t parseByteSize(std::string_view flag, std::string_view text);

// "1.50 GB": a size as messages give it.
std::string gigabytes(uint64_t bytes);

// What the process that loads a module may fill under --max-memory SIZE: SIZE
// for the work's images, and room for vresk's own code, libraries and the
// stacks of `threads` threads (each reserves 8 MB whether it uses it or not).
uint64_t processMemoryLimit(uint64_t maxMemory, unsigned threads);

} // namespace vresk
