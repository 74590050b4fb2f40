// The property-list bytes, built at compile time from the identity values. The
// Linux module places them in an ELF section; the Windows build writes them to a
// file (by a small generator) that its resource script includes. Only the
// standard library is used, so the generator builds with the native compiler.
#pragma once

#include "identity/Identity.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vresk::identity {

inline constexpr uint32_t piplVendor = fourCC("5TZR");

namespace pipl {

// Counts what a writer would write: the list's size and number of properties.
struct Counter {
    size_t size = 0;
    uint32_t properties = 0;
    constexpr void byte(uint8_t) { ++size; }
};

template <size_t N>
struct Writer {
    std::array<uint8_t, N> bytes{};
    size_t size = 0;
    uint32_t properties = 0;
    constexpr void byte(uint8_t b) { bytes[size++] = b; } // out of range fails the build
};

// Integers little-endian, at whatever offset they fall.
template <class Out> constexpr void u16(Out& out, uint32_t v) {
    out.byte(uint8_t(v));
    out.byte(uint8_t(v >> 8));
}
template <class Out> constexpr void u32(Out& out, uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
}
template <class Out> constexpr void text(Out& out, std::string_view s) {
    for (char c : s) out.byte(uint8_t(c));
}
template <class Out> constexpr void pascal(Out& out, std::string_view s) {
    out.byte(uint8_t(s.size()));
    text(out, s);
}

constexpr size_t roundUp4(size_t n) { return (n + 3) & ~size_t(3); }

// Strings count their zero fill in the length; the one short number does not.
enum class Fill { Counted, Uncounted };

// One property: vendor, key, id 0, length, the data, zero fill to a multiple of 4.
template <class Out, class Data>
constexpr void property(Out& out, uint32_t key, Fill fill, Data data) {
    Counter c;
    data(c);
    const size_t padded = roundUp4(c.size);
    u32(out, piplVendor);
    u32(out, key);
    u32(out, 0);
    u32(out, uint32_t(fill == Fill::Counted ? padded : c.size));
    data(out);
    for (size_t i = c.size; i < padded; ++i) out.byte(0);
    ++out.properties;
}

template <class Out> constexpr void properties(Out& out) {
    property(out, fourCC("kind"), Fill::Counted, [](auto& o) { u32(o, kind); });
    property(out, fourCC("name"), Fill::Counted, [](auto& o) { pascal(o, displayName); });
    property(out, fourCC("catg"), Fill::Counted, [](auto& o) { pascal(o, category); });
    // The entry function for 64-bit x86 Windows, zero-terminated.
    property(out, fourCC("8664"), Fill::Counted, [](auto& o) {
        text(o, entryName);
        o.byte(0);
    });
    property(out, fourCC("ePVR"), Fill::Counted, [](auto& o) {
        u16(o, 2);
        u16(o, 0);
    });
    property(out, fourCC("eSVR"), Fill::Counted, [](auto& o) {
        u16(o, uint32_t(versionA));
        u16(o, uint32_t(versionB));
    });
    property(out, fourCC("eVER"), Fill::Counted, [](auto& o) { u32(o, effectVersion); });
    property(out, fourCC("eINF"), Fill::Uncounted, [](auto& o) { u16(o, 0); });
    property(out, fourCC("eGLO"), Fill::Counted, [](auto& o) { u32(o, capabilityFlags); });
    property(out, fourCC("eGL2"), Fill::Counted, [](auto& o) { u32(o, capabilityFlags2); });
    property(out, fourCC("eMNA"), Fill::Counted, [](auto& o) { pascal(o, matchName); });
    property(out, fourCC("kxFL"), Fill::Counted, [](auto& o) { u32(o, 0); });
    property(out, fourCC("eURL"), Fill::Counted, [](auto& o) { pascal(o, supportUrl); });
}

// Header: version 1, reserved 0, the number of properties.
template <class Out> constexpr void list(Out& out, uint32_t count) {
    u16(out, 1);
    u32(out, 0);
    u32(out, count);
    properties(out);
}

constexpr Counter measure() {
    Counter c;
    properties(c);
    const uint32_t count = c.properties;
    c = Counter{};
    list(c, count);
    return c;
}

template <size_t N> constexpr std::array<uint8_t, N> build() {
    Writer<N> w;
    list(w, measure().properties);
    return w.bytes;
}

} // namespace pipl

inline constexpr size_t piplSize = pipl::measure().size;
inline constexpr std::array<uint8_t, piplSize> piplBytes = pipl::build<piplSize>();

static_assert(std::string_view(supportUrl).size() < 256, "the URL is a Pascal string");
static_assert(piplSize == 294 + pipl::roundUp4(1 + std::string_view(supportUrl).size()));

} // namespace vresk::identity
