/*
 * Turns the text of command-line options into checked values. Text is trimmed and converted
 * through toNumber or toInteger, which report failure as an empty optional; the parse functions
 * then check a range where one applies and throw a UsageError that quotes the flag and the text.
 * splitKeys only separates frame numbers from values and leaves the value text for a later parse.
 * OutputPattern splits an output name around its frame number field once, so that forFrame only
 * has to join the pieces.
 */
#include "app/Values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace vresk {

namespace {

std::string flagText(std::string_view flag, std::string_view text) {
    return std::string(flag) + " '" + std::string(text) + "'";
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Succeeds only if the whole trimmed text is one finite number: "1.5px" stops before the end,
// "1e999" sets an error code, and "inf" or "nan", which from_chars does read, fail the isfinite
// test.
std::optional<double> toNumber(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    // from_chars takes a minus sign but no plus sign, so a leading plus is dropped here. A lone
    // "+" leaves nothing to convert and is refused below.
    if (s.front() == '+') s.remove_prefix(1);
    double v = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Decimals are refused, not rounded: "2.0" stops at the dot, short of the end. A number too large
// for 64 bits fails through the error code.
std::optional<int64_t> toInteger(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

} // namespace

double parseNumber(std::string_view flag, std::string_view text) {
    if (auto v = toNumber(text)) return *v;
    throw UsageError(flagText(flag, text) + ": not a number");
}

int64_t parseInteger(std::string_view flag, std::string_view text, int64_t min, int64_t max) {
    const auto v = toInteger(text);
    if (!v) throw UsageError(flagText(flag, text) + ": not a whole number");
    if (*v < min || *v > max)
        throw UsageError(flagText(flag, text) + ": must be from " + std::to_string(min) + " to " +
                         std::to_string(max));
    return *v;
}

PointValue parsePoint(std::string_view flag, std::string_view text) {
    const size_t comma = text.find(',');
    // Exactly one comma is allowed, so a decimal comma such as "1,5,2" is refused instead of being
    // split at a guess.
    if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos)
        throw UsageError(flagText(flag, text) + ": expected X,Y (two numbers and a comma)");
    const auto x = toNumber(text.substr(0, comma)), y = toNumber(text.substr(comma + 1));
    if (!x || !y) throw UsageError(flagText(flag, text) + ": expected X,Y (two numbers and a comma)");
    return {*x, *y};
}

// Keys come back in the order they were given, not sorted by frame. Either a single use has no
// frame, or every use has one.
std::vector<KeyedText> splitKeys(std::string_view flag, const std::vector<std::string>& uses) {
    std::vector<KeyedText> keys;
    std::set<int64_t> frames;
    for (const std::string& use : uses) {
        KeyedText key;
        const size_t colon = use.find(':');
        if (colon == std::string::npos) {
            key.value = use;
        } else {
            const auto frame = toInteger(std::string_view(use).substr(0, colon));
            if (!frame || *frame < 0)
                throw UsageError(flagText(flag, use) + ": a keyframe is FRAME:VALUE with a frame number of 0 or more");
            key.frame = *frame;
            key.value = use.substr(colon + 1);
            // Frames are compared as numbers, not as text, so "5:1" and "05:2" count as two values
            // for frame 5.
            if (!frames.insert(*frame).second)
                throw UsageError(std::string(flag) + ": two values for frame " + std::to_string(*frame));
        }
        keys.push_back(std::move(key));
    }
    const bool anyKeyed = std::any_of(keys.begin(), keys.end(), [](const KeyedText& k) { return k.frame.has_value(); });
    if (keys.size() > 1 && !std::all_of(keys.begin(), keys.end(), [](const KeyedText& k) { return k.frame.has_value(); }))
        throw UsageError(std::string(flag) + " given " + std::to_string(keys.size()) +
                         " times: give one value, or keyframes FRAME:VALUE for every use");
    (void)anyKeyed;
    return keys;
}

// Without a slash the denominator is 1, so "2" means 2/1. The limit of 1000000 also makes the
// narrowing to 32 bits lossless.
RatioValue parseRatio(std::string_view flag, std::string_view text) {
    const size_t slash = text.find('/');
    const auto num = toInteger(text.substr(0, slash));
    const auto den = slash == std::string_view::npos ? std::optional<int64_t>(1) : toInteger(text.substr(slash + 1));
    if (!num || !den) throw UsageError(flagText(flag, text) + ": expected N/D, such as 1/1 or 10/11");
    if (*num <= 0 || *den <= 0 || *num > 1000000 || *den > 1000000)
        throw UsageError(flagText(flag, text) + ": both numbers must be from 1 to 1000000");
    return {static_cast<int32_t>(*num), static_cast<uint32_t>(*den)};
}

Downsample parseDownsample(std::string_view flag, std::string_view text) {
    // A single factor serves both axes: "2" gives 2 by 2, while "2x1" gives 2 across and 1 down.
    const size_t by = text.find_first_of("xX");
    const auto x = toInteger(text.substr(0, by));
    const auto y = by == std::string_view::npos ? x : toInteger(text.substr(by + 1));
    if (!x || !y) throw UsageError(flagText(flag, text) + ": expected N or NxM, such as 2 or 2x1");
    if (*x < 1 || *y < 1 || *x > 64 || *y > 64)
        throw UsageError(flagText(flag, text) + ": factors must be from 1 to 64");
    return {static_cast<int32_t>(*x), static_cast<int32_t>(*y)};
}

FrameRange parseFrames(std::string_view flag, std::string_view text) {
    // The first character may not be the separator: frames are never negative.
    const size_t dash = text.find('-', 1);
    // With "0-23" the dash is at 1, giving 0 and 23; "7" gives 7 for both. "-5" has no separator
    // after its first character, so it reads as minus five and gets the range message below.
    const auto first = toInteger(text.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : toInteger(text.substr(dash + 1));
    if (!first || !last) throw UsageError(flagText(flag, text) + ": expected A-B or A, such as 0-23");
    if (*first < 0 || *last < *first || *last > 1000000)
        throw UsageError(flagText(flag, text) + ": frames run from A to B with 0 <= A <= B <= 1000000");
    return {*first, *last};
}

CardSize parseSize(std::string_view flag, std::string_view text) {
    const size_t by = text.find_first_of("xX");
    if (by == std::string_view::npos) throw UsageError(flagText(flag, text) + ": expected WxH, such as 1920x1080");
    const auto w = toInteger(text.substr(0, by)), h = toInteger(text.substr(by + 1));
    if (!w || !h) throw UsageError(flagText(flag, text) + ": expected WxH, such as 1920x1080");
    if (*w < 64 || *h < 64 || *w > 16384 || *h > 16384)
        throw UsageError(flagText(flag, text) + ": width and height must be from 64 to 16384");
    return {static_cast<int32_t>(*w), static_cast<int32_t>(*h)};
}

// Text goes to before_ until the field is met and to after_ from then on, with "%%" becoming a
// plain percent sign in either. Without a field the whole name ends up in before_.
OutputPattern::OutputPattern(std::string_view text) : text_(text) {
    std::string* part = &before_;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        int width = 0;
        // For "%04d" the loop reads 0 and then 4, giving width 4. It stops once width reaches 100,
        // so a long run of digits cannot overflow the int.
        const bool zero = j < text.size() && text[j] == '0';
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && width < 100) width = width * 10 + (text[j++] - '0');
        // A width needs its leading zero, so "%4d" is refused, and it may be 12 at most. "%d" and
        // "%0d" both have width 0, which means no padding.
        if (j >= text.size() || text[j] != 'd' || (width > 0 && !zero) || width > 12)
            throw UsageError("output '" + std::string(text) +
                             "': a % begins a frame number field, %d or %04d (write %% for a percent sign)");
        if (hasField_)
            throw UsageError("output '" + std::string(text) + "': only one frame number field is allowed");
        hasField_ = true;
        width_ = width;
        part = &after_;
        // i now stands on the 'd', and the loop's own increment steps past it.
        i = j;
    }
}

// Without a field each frame gets the same name. The width is a minimum: at width 4, frame 7
// becomes "0007" and frame 12345 keeps its five digits.
std::string OutputPattern::forFrame(int64_t frame) const {
    if (!hasField_) return before_;
    std::string digits = std::to_string(frame);
    if (static_cast<int>(digits.size()) < width_) digits.insert(0, width_ - digits.size(), '0');
    return before_ + digits + after_;
}

} // namespace vresk
