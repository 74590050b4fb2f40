// The property list: a 10-byte header (version, reserved, count), then the
// properties back to back, each 16 header bytes and its data, padded with zeros
// to the next multiple of 4. All integers little-endian.
#include "Bytes.h"

namespace modreader {

using detail::Bytes;

// When a key occurs twice, the first property in list order wins. The pointer leads into the
// properties vector, so it is good only while the list lives and the vector is unchanged.
const Property* PropertyList::find(uint32_t key) const {
    for (const Property& p : properties)
        if (p.key == key) return &p;
    return nullptr;
}

PropertyList parsePropertyList(std::span<const uint8_t> bytes) {
    const Bytes list(bytes, "property list");
    constexpr uint64_t HeaderSize = 10, PropertyHeaderSize = 16;
    // Without this check the subtraction of HeaderSize below could wrap for a shorter list.
    list.require(0, HeaderSize, "the header");

    PropertyList result;
    result.version = list.u16(0, "version");
    result.reserved = list.u32(2, "reserved");
    const uint32_t count = list.u32(6, "property count");
    // Each property takes at least 16 bytes: a larger count cannot be true.
    if (count > (bytes.size() - HeaderSize) / PropertyHeaderSize)
        list.fail("claims " + std::to_string(count) + " properties but holds only " +
                  std::to_string(bytes.size()) + " bytes");

    uint64_t at = HeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string which = "property " + std::to_string(i + 1) + " of " + std::to_string(count);
        // The count check above allows for headers alone; data of earlier properties may have used
        // up the room.
        if (!list.contains(at, PropertyHeaderSize)) list.fail(which + " is truncated");
        Property p;
        // Counted from the start of the list, so the first property is at 10.
        p.offset = size_t(at);
        // Codes are stored as integers whose most significant byte is the first character.
        p.vendor = list.u32(at, "vendor");
        p.key = list.u32(at + 4, "key");
        p.id = int32_t(list.u32(at + 8, "id"));
        // Read as signed, so that 0xFFFFFFFF is refused as -1 and not widened to a huge size.
        const int32_t length = int32_t(list.u32(at + 12, "length"));
        if (length < 0) list.fail(which + " has a negative length (" + std::to_string(length) + ")");
        if (!list.contains(at + PropertyHeaderSize, uint64_t(length)))
            list.fail(which + " ('" + fourCCText(p.key) + "', " + std::to_string(length) +
                      " bytes) runs past the end of the list");
        const auto data = list.slice(at + PropertyHeaderSize, uint64_t(length), "property data");
        p.data.assign(data.begin(), data.end());
        result.properties.push_back(std::move(p));
        // The fill after the last property may be missing; the list ends with it.
        at += PropertyHeaderSize + ((uint64_t(length) + 3) & ~uint64_t(3));
        // The fill depends on the data length, not on the position in the list. In a list of 31
        // bytes whose one property has 5 data bytes, the step gives 10 + 16 + 8 = 34, and this
        // brings it back to 31; a further property would then be reported as truncated.
        if (at > bytes.size()) at = bytes.size();
    }
    return result;
}

namespace {

// The array type admits only literals of four characters plus the terminator, so a key of another
// length does not compile.
const Property& require(const PropertyList& list, const char (&key)[5]) {
    const Property* p = list.find(fourCC(key));
    if (!p) throw ModuleError(std::string("property list: property '") + key + "' is missing");
    return *p;
}

[[noreturn]] void malformed(const char (&key)[5], const std::string& what) {
    throw ModuleError(std::string("property list: property '") + key + "' " + what);
}

uint32_t u32At(const Property& p, const char (&key)[5], size_t at = 0) {
    if (p.data.size() < at + 4) malformed(key, "is shorter than a 32-bit value");
    // Put together byte by byte, so the result is the same on any machine: 01 02 00 00 gives
    // 0x0201, or 513. The casts come before the shifts because a byte would otherwise be shifted
    // as a signed int.
    return uint32_t(p.data[at]) | uint32_t(p.data[at + 1]) << 8 | uint32_t(p.data[at + 2]) << 16 |
           uint32_t(p.data[at + 3]) << 24;
}

uint16_t u16At(const Property& p, const char (&key)[5], size_t at) {
    if (p.data.size() < at + 2) malformed(key, "is shorter than two 16-bit values");
    return uint16_t(p.data[at] | p.data[at + 1] << 8);
}

std::string pascalString(const PropertyList& list, const char (&key)[5]) {
    const Property& p = require(list, key);
    if (p.data.empty()) malformed(key, "is empty");
    const size_t length = p.data[0];
    // The length byte counts too: a string of 3 needs 4 bytes of data. Bytes after the string are
    // ignored.
    if (length + 1 > p.data.size())
        malformed(key, "holds a string of " + std::to_string(length) + " bytes in " +
                           std::to_string(p.data.size()) + " bytes of data");
    return std::string(p.data.begin() + 1, p.data.begin() + 1 + long(length));
}

std::string cString(const PropertyList& list, const char (&key)[5]) {
    const Property& p = require(list, key);
    // Stops at the first zero and ignores what follows; data without one is an error, not a string
    // that ends with the data.
    for (size_t i = 0; i < p.data.size(); ++i)
        if (p.data[i] == 0) return std::string(p.data.begin(), p.data.begin() + long(i));
    malformed(key, "is not zero-terminated");
}

} // namespace

// Every property read here is required: the first one missing or malformed throws ModuleError, and
// no half-filled identity is returned.
PiplIdentity decodeIdentity(const PropertyList& list) {
    PiplIdentity id;
    id.kind = u32At(require(list, "kind"), "kind");
    id.displayName = pascalString(list, "name");
    id.category = pascalString(list, "catg");
    id.entryPoint = cString(list, "8664");
    // One property holds both numbers, the first at 0 and the second at 2, so it needs at least
    // four bytes.
    const Property& pair = require(list, "eSVR");
    id.versionA = u16At(pair, "eSVR", 0);
    id.versionB = u16At(pair, "eSVR", 2);
    id.effectVersion = u32At(require(list, "eVER"), "eVER");
    id.capabilityFlags = u32At(require(list, "eGLO"), "eGLO");
    id.capabilityFlags2 = u32At(require(list, "eGL2"), "eGL2");
    id.matchName = pascalString(list, "eMNA");
    id.supportUrl = pascalString(list, "eURL");
    return id;
}

} // namespace modreader
