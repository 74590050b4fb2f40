// Who the effect is: the one place that holds its identity. The registration
// export, the about text, global setup and the property list all read these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vresk::identity {

// A four-character code as the host stores it: the first character is the most
// significant byte.
constexpr uint32_t fourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

inline constexpr char displayName[] = "QN Vresk";
inline constexpr const char (&matchName)[sizeof displayName] = displayName; // the same text
inline constexpr char category[] = "Distort";
inline constexpr char entryName[] = "MainEntry";
inline constexpr uint32_t kind = fourCC("eFKT");
inline constexpr char supportUrl[] = "https://vresk.invalid/support";

// The number pair of the list's 'eSVR' and of registration's 7th and 8th arguments.
inline constexpr int32_t versionA = 13;
inline constexpr int32_t versionB = 28;
// Registration's ninth argument; its meaning is the host's.
inline constexpr int32_t registerFlags = 8;

// About text only.
inline constexpr char productFamily[] = "Halvorn 1.8.9";
inline constexpr char platformTag[] = "Win x64";
inline constexpr char noticeLine[] = "Copyright 2026 Vresk developers.";
inline constexpr char description[] = "Vresks layer from point to point.";

// The version word packs major (bits 19 and up), minor (bits 15-18) and a stage
// value (bits 9-10); the about text shows major and minor separately.
inline constexpr int32_t majorVersion = 1;
inline constexpr int32_t minorVersion = 10;
inline constexpr uint32_t versionStage = 3;
inline constexpr uint32_t effectVersion =
    (uint32_t(majorVersion) << 19) | (uint32_t(minorVersion) << 15) | (versionStage << 9);
static_assert(effectVersion == 0x000D0600);
static_assert(minorVersion < 16, "the minor version has four bits");

// Capability bits, OR'ed into what the host already set.
inline constexpr uint32_t CapExtentOnly = 1u << 6;        // iterates exactly the output's extentRect
inline constexpr uint32_t CapDeepColor = 1u << 25;        // renders 16 bits per channel
inline constexpr uint32_t Cap2SmartRender = 1u << 10;     // answers smart pre-render and smart render
inline constexpr uint32_t Cap2FloatColor = 1u << 12;      // renders 32-bit float per channel
inline constexpr uint32_t Cap2HostBit27 = 1u << 27;       // required set; its meaning is the host's
inline constexpr uint32_t capabilityFlags = CapExtentOnly | CapDeepColor;
inline constexpr uint32_t capabilityFlags2 = Cap2SmartRender | Cap2FloatColor | Cap2HostBit27;
static_assert(capabilityFlags == 0x02000040 && capabilityFlags2 == 0x08001400);

} // namespace vresk::identity
