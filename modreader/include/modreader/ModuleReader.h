// Reads what a host needs from a built effect module file without loading it:
// its exports, the DLLs it imports, its resources and its raw property list, and
// parses that property list. Works on ELF64 (Linux modules) and PE32+ (64-bit
// Windows DLLs) on any platform. Every offset taken from the file is checked
// against the file's size first, so a bad or truncated file gives a ModuleError
// and never a read past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace modreader {

// The message names the file (where known) and what is wrong with it.
struct ModuleError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class ModuleFormat { Elf, Pe };

struct Property {
    uint32_t vendor;           // four-character code, first character most significant
    uint32_t key;              // likewise
    int32_t id;
    std::vector<uint8_t> data; // exactly the bytes the length field counts
    size_t offset;             // of the property's first byte within the list
};

struct PropertyList {
    uint16_t version = 0;
    uint32_t reserved = 0;
    std::vector<Property> properties;
    // The first property with this key, or null.
    const Property* find(uint32_t key) const;
};

struct ResourceEntry {
    std::string type;   // the name of a named type ("PIPL"), or "#24" for a numeric one
    uint32_t id;        // 0 when the resource is named by a string (see name)
    uint16_t language;
    uint32_t size;      // of the resource data in bytes
    std::string name;   // empty unless the resource is named by a string
    std::vector<uint8_t> data;
};

struct ModuleInfo {
    ModuleFormat format = ModuleFormat::Elf;
    std::vector<std::string> exports;     // names of defined, exported symbols
    std::vector<std::string> imports;     // DLL names (plain and delay-loaded), PE only
    std::vector<ResourceEntry> resources; // PE only, in directory order
    std::vector<uint8_t> pipl;            // raw property-list bytes; empty when the file has none
    std::vector<std::string> sections;    // section names in file order
    bool hasSymbolTable = false;          // a static symbol table (not stripped)
};

// Reads the module file at `path`. Throws ModuleError when it cannot be read or is
// not a well-formed ELF64 or PE32+ file. A module without a property list is not an
// error here (pipl stays empty); readPropertyList below insists on one.
ModuleInfo readModule(const std::string& path);

// The same from bytes already in memory; `name` only labels error messages.
ModuleInfo readModule(std::span<const uint8_t> bytes, const std::string& name);

// Parses property-list bytes. Throws ModuleError on a truncated or malformed list.
PropertyList parsePropertyList(std::span<const uint8_t> bytes);

// readModule + parsePropertyList; throws ModuleError when the module has no list.
PropertyList readPropertyList(const std::string& path);

// The identity a host takes from a property list.
struct PiplIdentity {
    std::string displayName, matchName, category, entryPoint;
    uint32_t kind;
    uint16_t versionA, versionB;   // the number pair of 'eSVR'
    uint32_t effectVersion, capabilityFlags, capabilityFlags2;
    std::string supportUrl;
};

// Throws ModuleError naming the property that is missing or malformed.
PiplIdentity decodeIdentity(const PropertyList& list);

// 'eFKT' style: the first character is the most significant byte.
constexpr uint32_t fourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// The four characters of a code, for messages and listings.
std::string fourCCText(uint32_t code);

} // namespace modreader
