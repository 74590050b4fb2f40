#include "simhost/Printable.h"

#include <cstdint>
#include <cstdio>

namespace simhost {

namespace {

void escapeByte(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
}

// The length of the well-formed UTF-8 sequence at `s`, or 0.
std::size_t sequenceLength(std::string_view s, uint32_t& code) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) n = 2, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, code = c & 0x07;
    else return 0;
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (b(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

// Marks that reorder what follows them on the screen: a name could show one
// thing and be another.
bool turnsDirection(uint32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

std::string escaped(std::string_view text, bool keepLines) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && !(keepLines && (c == '\n' || c == '\t'))) || c == 0x7F) escapeByte(out, c);
            else out += char(c);
            ++i;
            continue;
        }
        uint32_t code = 0;
        const std::size_t n = sequenceLength(text.substr(i), code);
        // C1 controls (U+0080 to U+009F) act as escapes on some terminals too.
        if (n == 0 || (code >= 0x80 && code <= 0x9F)) {
            const std::size_t bad = n == 0 ? 1 : n;
            for (std::size_t k = 0; k < bad; ++k) escapeByte(out, static_cast<unsigned char>(text[i + k]));
            i += bad;
            continue;
        }
        if (turnsDirection(code)) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(code));
            out += buf;
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

} // namespace

std::string printable(std::string_view text) { return escaped(text, true); }
std::string printableLine(std::string_view text) { return escaped(text, false); }

} // namespace simhost
