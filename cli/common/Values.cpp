/*
 * Turns the text of command-line flags into checked values and refuses the rest with a UsageError.
 * The small readers at the top, toNumber and toInteger, answer nullopt for text they cannot read;
 * the parse functions cut a flag's text at its separators, hand the pieces to these readers, and
 * turn a nullopt or a value out of range into a message. FramePattern works in two steps: its
 * constructor splits a file name around the frame field, and forFrame joins the parts again with a
 * number in between. No state is shared between calls, and the limits checked here are what later
 * narrowing casts and frame arithmetic rely on.
 */
#include "common/Values.h"
#include "common/Errors.h"

#include "imageio/Image.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

namespace vresk {

namespace {

std::string flagText(std::string_view flag, std::string_view text) {
    return std::string(flag) + " '" + std::string(text) + "'";
}

// Strips spaces and tabs only, and returns a view into the caller's text, so that text must
// outlive the result.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The whole text as one value of T, blanks around it and a leading + allowed.
template <class T>
std::optional<T> toValue(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    // std::from_chars takes a leading minus but no plus, so the plus is dropped first.
    if (s.front() == '+') s.remove_prefix(1);
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses leftovers: "12abc" stops at the a, and "1.5" read as an integer stops
    // at the point. A value too large for T arrives here through ec.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> toNumber(std::string_view s) {
    const std::optional<double> v = toValue<double>(s);
    // std::from_chars reads "inf" and "nan" as doubles. Refusing them here matters to the range
    // checks in the callers, since a NaN compares false with both bounds and would pass.
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::optional<int64_t> toInteger(std::string_view s) { return toValue<int64_t>(s); }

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

// Reads the text directly instead of through toInteger, whose int64_t would lose the upper half of
// the range. As no plus is stripped and an unsigned from_chars knows no minus, both "+5" and "-1"
// are refused.
uint64_t parseUnsigned(std::string_view flag, std::string_view text) {
    const std::string_view s = trim(text);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec == std::errc::result_out_of_range)
        throw UsageError(flagText(flag, text) + ": must be a whole number from 0 to 18446744073709551615");
    if (ec != std::errc() || end != s.data() + s.size()) throw UsageError(flagText(flag, text) + ": not a whole number");
    return v;
}

double parseSeconds(std::string_view flag, std::string_view text) {
    const auto v = toNumber(text);
    if (!v) throw UsageError(flagText(flag, text) + ": not a number of seconds");
    // The message spells the upper bound out, so it has to change together with MaxSeconds.
    if (*v < 0.0 || *v > MaxSeconds)
        throw UsageError(flagText(flag, text) + ": must be from 0 (no limit) to 1000000 seconds");
    return *v;
}

PointValue parsePoint(std::string_view flag, std::string_view text) {
    const size_t comma = text.find(',');
    // Exactly one comma is allowed: "1,2,3" is refused here. Blanks beside the comma are fine,
    // because toNumber trims each half.
    if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos)
        throw UsageError(flagText(flag, text) + ": expected X,Y (two numbers and a comma)");
    const auto x = toNumber(text.substr(0, comma)), y = toNumber(text.substr(comma + 1));
    if (!x || !y) throw UsageError(flagText(flag, text) + ": expected X,Y (two numbers and a comma)");
    return {*x, *y};
}

// Cuts each use at its first colon, so "10:a:b" is frame 10 with the value "a:b". The value itself
// is not read here, and the keys come back in the order given, not sorted by frame.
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
            if (!frame)
                throw UsageError(flagText(flag, use) + ": a keyframe is FRAME:VALUE with a whole frame number");
            key.frame = *frame;
            key.value = use.substr(colon + 1);
            // insert reports false for a frame already in the set, which is how a second value for
            // the same frame is found.
            if (!frames.insert(*frame).second)
                throw UsageError(std::string(flag) + ": two values for frame " + std::to_string(*frame));
        }
        keys.push_back(std::move(key));
    }
    const bool anyKeyed = std::any_of(keys.begin(), keys.end(), [](const KeyedText& k) { return k.frame.has_value(); });
    // A single use passes with or without a frame; from two uses on, one without a frame is enough
    // to refuse them all.
    if (keys.size() > 1 && !std::all_of(keys.begin(), keys.end(), [](const KeyedText& k) { return k.frame.has_value(); }))
        throw UsageError(std::string(flag) + " given " + std::to_string(keys.size()) +
                         " times: give one value, or keyframes FRAME:VALUE for every use");
    (void)anyKeyed;
    return keys;
}

RatioValue parseRatio(std::string_view flag, std::string_view text) {
    const size_t slash = text.find('/');
    const auto num = toInteger(text.substr(0, slash));
    // Without a slash the denominator is 1, so "24" gives 24/1; substr(0, npos) above has then
    // taken the whole text as the numerator.
    const auto den = slash == std::string_view::npos ? std::optional<int64_t>(1) : toInteger(text.substr(slash + 1));
    if (!num || !den) throw UsageError(flagText(flag, text) + ": expected N/D, such as 1/1 or 10/11");
    if (*num <= 0 || *den <= 0 || *num > 1000000 || *den > 1000000)
        throw UsageError(flagText(flag, text) + ": both numbers must be from 1 to 1000000");
    // The limit of 1000000 checked above makes both casts lossless.
    return {static_cast<int32_t>(*num), static_cast<uint32_t>(*den)};
}

Downsample parseDownsample(std::string_view flag, std::string_view text) {
    const size_t by = text.find_first_of("xX");
    const auto x = toInteger(text.substr(0, by));
    // One number counts for both axes: "2" gives 2 by 2.
    const auto y = by == std::string_view::npos ? x : toInteger(text.substr(by + 1));
    if (!x || !y) throw UsageError(flagText(flag, text) + ": expected N or NxM, such as 2 or 2x1");
    if (*x < 1 || *y < 1 || *x > 64 || *y > 64)
        throw UsageError(flagText(flag, text) + ": factors must be from 1 to 64");
    return {static_cast<int32_t>(*x), static_cast<int32_t>(*y)};
}

FrameRange parseFrames(std::string_view flag, std::string_view text) {
    constexpr int64_t Limit = 1000000;
    const std::string expected = flagText(flag, text) + ": expected A, A-B or A-BxN, such as 1001-1100 or -5-5x2";
    std::string_view rest = trim(text);
    int64_t step = 1;
    // The step is cut off first, so the search for the separator sees only the range. For "-5-5x2"
    // that leaves "-5-5" and a step of 2.
    if (const size_t x = rest.find_first_of("xX"); x != std::string_view::npos) {
        const auto n = toInteger(rest.substr(x + 1));
        if (!n) throw UsageError(expected);
        if (*n < 1 || *n > Limit) throw UsageError(flagText(flag, text) + ": the step must be from 1 to 1000000");
        step = *n;
        rest = rest.substr(0, x);
    }
    // The separator is the first '-' that follows a digit; others are signs.
    size_t dash = std::string_view::npos;
    // Starting at 1 skips a sign in front. In "-10--1" the dash at index 3 follows a 0 and
    // separates; the one after it is left to toInteger as the sign of -1.
    for (size_t i = 1; i < rest.size() && dash == std::string_view::npos; ++i)
        if (rest[i] == '-' && rest[i - 1] >= '0' && rest[i - 1] <= '9') dash = i;
    const auto first = toInteger(rest.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : toInteger(rest.substr(dash + 1));
    if (!first || !last) throw UsageError(expected);
    // These bounds keep the differences and products in FrameRange small, so they must be checked
    // before count() and at() are used.
    if (*first < -Limit || *last > Limit || *first > Limit || *last < -Limit)
        throw UsageError(flagText(flag, text) + ": frames must lie from -1000000 to 1000000");
    if (*last < *first) throw UsageError(flagText(flag, text) + ": the last frame comes before the first");
    FrameRange range{*first, *last, step};
    // Moves the end back to a frame the step really reaches: 1-10x4 has 9 / 4 + 1 = 3 frames, so
    // last becomes 1 + 2 * 4 = 9. This needs last >= first and step >= 1, both checked above.
    range.last = range.at(range.count() - 1);
    return range;
}

CardSize parseSize(std::string_view flag, std::string_view text) {
    const size_t by = text.find_first_of("xX");
    if (by == std::string_view::npos) throw UsageError(flagText(flag, text) + ": expected WxH, such as 1920x1080");
    const auto w = toInteger(text.substr(0, by)), h = toInteger(text.substr(by + 1));
    if (!w || !h) throw UsageError(flagText(flag, text) + ": expected WxH, such as 1920x1080");
    if (*w < 64 || *h < 64 || *w > 16384 || *h > 16384)
        throw UsageError(flagText(flag, text) + ": width and height must be from 64 to 16384");
    // The product is taken in 64 bits, and with each side at most 16384 it cannot overflow.
    if (*w * *h > MaxImagePixels)
        throw UsageError(flagText(flag, text) + ": at most " + std::to_string(MaxImagePixels) +
                         " pixels in all (such as 16384x8192)");
    return {static_cast<int32_t>(*w), static_cast<int32_t>(*h)};
}

FramePattern::FramePattern(std::string_view text, std::string_view what) : text_(text) {
    const std::string said = std::string(what) + " '" + std::string(text) + "'";
    // Only the file name holds a frame field: folders are copied as they are
    // (user@host/, take#2/, 100%/).
#if defined(_WIN32)
    const size_t lastSeparator = text.find_last_of("/\\");
#else
    const size_t lastSeparator = text.find_last_of('/');
#endif
    const size_t nameStart = lastSeparator == std::string_view::npos ? 0 : lastSeparator + 1;
    before_ = std::string(text.substr(0, nameStart));
    // Literal text goes where `part` points: to before_ until a field is found, then to after_. A
    // name without a field ends up whole in before_.
    std::string* part = &before_;
    auto field = [&](int width, bool printfStyle) {
        if (hasField_) throw UsageError(said + ": only one frame number field is allowed");
        hasField_ = true;
        width_ = width;
        printfStyle_ = printfStyle;
        part = &after_;
    };
    auto alphanumeric = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (size_t i = nameStart; i < text.size(); ++i) {
        if (text[i] == '#' || text[i] == '@') {
            // A run repeats one character, so "shot_#@.exr" holds two runs and is refused as
            // having two fields.
            size_t j = i;
            while (j < text.size() && text[j] == text[i]) ++j;
            // A run is a frame field where it ends the name's stem or a part of
            // it (shot.####.exr, shot_@@@@_v2.exr); followed by a letter or a
            // digit it is part of a word (take#2.png, me@2x.png) and stays.
            if (j < text.size() && alphanumeric(text[j])) {
                part->append(text.substr(i, j - i));
                // Stops on the last character of the run, because the loop's ++i then steps past
                // it.
                i = j - 1;
                continue;
            }
            if (j - i > 12) throw UsageError(said + ": a frame number field has at most 12 digits");
            field(static_cast<int>(j - i), false);
            i = j - 1;
            continue;
        }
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
        // A width counts only with a leading zero: "%04d" and "%d" pass, "%4d" is refused below.
        // The loop stops reading digits once the width reaches 100, so a long row of them cannot
        // overflow the int.
        const bool zero = j < text.size() && text[j] == '0';
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && width < 100) width = width * 10 + (text[j++] - '0');
        if (j >= text.size() || text[j] != 'd' || (width > 0 && !zero) || width > 12)
            throw UsageError(said + ": a % begins a frame number field, %d or %04d (write %% for a percent sign)");
        field(width, true);
        i = j;
    }
}

// The width is a minimum: frame 12345 in "####" keeps its five digits. Frame -5 gives "-005" with
// %04d but "-0005" with "####". Without a field every frame gets the same name.
std::string FramePattern::forFrame(int64_t frame) const {
    if (!hasField_) return before_;
    const bool negative = frame < 0;
    std::string digits = std::to_string(negative ? -frame : frame);
    // printf counts the sign in the width; # and @ count digits only.
    const int width = printfStyle_ && negative ? width_ - 1 : width_;
    // Compared as int because the width can be -1, for a negative frame with a plain %d; as an
    // unsigned number that would ask for enormous padding.
    if (static_cast<int>(digits.size()) < width) digits.insert(0, size_t(width) - digits.size(), '0');
    return before_ + (negative ? "-" : "") + digits + after_;
}

// The number is the leading digits and points, and all that follows is the unit. A sign, an
// exponent or a blank before the unit therefore lands in the unit and is refused.
uint64_t parseByteSize(std::string_view flag, std::string_view text) {
    std::string_view s = trim(text);
    size_t end = 0;
    while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == '.')) ++end;
    const auto number = toNumber(s.substr(0, end));
    std::string unit(s.substr(end));
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Reduces the unit to one letter: "GiB" becomes "GIB", "GI", then "G". The size checks keep a
    // lone "B" from being emptied.
    if (unit.size() > 1 && unit.back() == 'B') unit.pop_back();
    if (unit.size() > 1 && unit.back() == 'I') unit.pop_back();
    // Stays 0 for an unknown unit, which the check below refuses.
    double scale = 0.0;
    if (unit.empty() || unit == "B") scale = 1.0;
    else if (unit == "K") scale = 1024.0;
    else if (unit == "M") scale = 1024.0 * 1024.0;
    else if (unit == "G") scale = 1024.0 * 1024.0 * 1024.0;
    else if (unit == "T") scale = 1024.0 * 1024.0 * 1024.0 * 1024.0;
    if (!number || scale == 0.0 || *number <= 0.0)
        throw UsageError(flagText(flag, text) + ": expected a size such as 512M or 8G");
    const double bytes = *number * scale;
    // Keeps the cast below defined, since converting a double beyond the range of uint64_t is not.
    if (bytes > 1e18) throw UsageError(flagText(flag, text) + ": too large");
    return static_cast<uint64_t>(bytes);
}

std::string gigabytes(uint64_t bytes) {
    char text[32];
    // A GB is 2^30 bytes here, matching the G of parseByteSize: 1610612736 bytes print as "1.50
    // GB".
    std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / double(uint64_t{1} << 30));
    return text;
}

uint64_t processMemoryLimit(uint64_t maxMemory, unsigned threads) {
    // Measured: 200 MB and 11 MB a thread for a render of a small image; the
    // image library's pool adds a thread a core whatever --threads says.
    const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    constexpr uint64_t MB = uint64_t{1} << 20;
    // The allowances sit above the measured figures. With 8G, 4 threads and 8 cores this gives
    // 8192 + 256 + 16 * 12 = 8640 MB. The core count above is at least 1 because
    // hardware_concurrency may return 0 when it is unknown.
    return maxMemory + 256 * MB + 16 * MB * (uint64_t(threads) + cores);
}

} // namespace vresk
