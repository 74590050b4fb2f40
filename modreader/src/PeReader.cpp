// PE32+: the optional header's data directories lead to the export names, the
// imported DLLs (plain and delay-loaded) and the three-level resource tree
// (type, name, language). Directory offsets are RVAs, mapped to file offsets
// through the section table.
#include "Bytes.h"

#include "kestrix/KestrixHost.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace modreader::detail {
namespace {

constexpr uint16_t MagicPe32Plus = 0x20B;
constexpr uint32_t DirExport = 0, DirImport = 1, DirResource = 2, DirDelayImport = 13;
constexpr uint32_t HighBit = 0x80000000u;
// A real module has a handful of resources; a tree with more is hostile.
constexpr size_t MaxResources = 65536;
// Directories may share children; bounding the entries visited bounds the walk.
constexpr uint64_t MaxEntriesVisited = 1u << 20;

// Filled by position in the PeImage constructor, so the order of the fields matters: the section
// header stores the virtual size (at 8) before the virtual address (at 12), and the calls there
// swap them to match.
struct PeSection {
    uint32_t virtualAddress;
    uint32_t virtualSize;
    uint32_t rawSize;
    uint32_t rawOffset;
};

// Reads the headers once, in the constructor, and afterwards answers reads by RVA. It keeps a
// reference to the file, so the Bytes object must outlive it.
class PeImage {
public:
    explicit PeImage(const Bytes& file) : file_(file) {
        const uint32_t lfanew = file.u32(0x3C, "the PE header offset");
        if (file.u32(lfanew, "the PE signature") != 0x00004550) file.fail("the PE signature is missing");
        // The COFF header follows the 4-byte signature and is 20 bytes long: with lfanew 0x80 it
        // starts at 0x84 and the optional header at 0x98. The sums are 64-bit so that a huge
        // lfanew cannot wrap round to a small offset.
        const uint64_t coff = uint64_t(lfanew) + 4;
        const uint16_t sectionCount = file.u16(coff + 2, "the PE section count");
        const uint16_t optionalSize = file.u16(coff + 16, "the PE optional header size");
        const uint64_t optional = coff + 20;
        if (file.u16(optional, "the PE optional header magic") != MagicPe32Plus)
            file.fail("not a 64-bit (PE32+) module");
        // The fixed part of a PE32+ optional header takes 112 bytes, the directory count at 108
        // being its last field; the directories follow.
        if (optionalSize < 112) file.fail("the PE optional header is too small");
        file.require(optional, optionalSize, "the PE optional header");
        const uint32_t dirCount = file.u32(optional + 108, "the PE data directory count");
        // Three limits apply: the array's 16 slots, the count the file claims and the header size
        // it declares. With a size of 240, index 15 ends at 112 + 128 = 240 and still fits. Slots
        // not filled keep RVA 0, which the readers below take as an absent directory.
        for (uint32_t i = 0; i < 16 && i < dirCount && 112 + 8 * (i + 1) <= optionalSize; ++i)
            directories_[i] = {file.u32(optional + 112 + 8 * i, "a PE data directory"),
                               file.u32(optional + 116 + 8 * i, "a PE data directory")};
        symbolTable_ = file.u32(coff + 8, "the COFF symbol table offset") != 0;
        // The table starts where the declared header size ends, however many directories were
        // read.
        const uint64_t table = optional + optionalSize;
        file.require(table, uint64_t(sectionCount) * 40, "the PE section table");
        for (uint16_t i = 0; i < sectionCount; ++i) {
            const uint64_t at = table + 40 * uint64_t(i);
            sections_.push_back({file.u32(at + 12, "a PE section"), file.u32(at + 8, "a PE section"),
                                 file.u32(at + 16, "a PE section"), file.u32(at + 20, "a PE section")});
            const auto raw = file.slice(at, 8, "a PE section name");
            std::string name(raw.begin(), raw.end());
            // A shorter name is filled up with zeros, but one of eight characters has no
            // terminator; find() then gives npos and substr() keeps all eight.
            names_.push_back(name.substr(0, name.find('\0')));
        }
    }

    struct Directory {
        uint32_t rva = 0;
        uint32_t size = 0;
    };
    Directory directory(uint32_t index) const { return directories_[index]; }

    // File offset of `length` bytes at `rva`; they must lie in one section's file data.
    uint64_t offset(uint64_t rva, uint64_t length, const char* what) const {
        for (const PeSection& s : sections_) {
            if (rva < s.virtualAddress) continue;
            const uint64_t into = rva - s.virtualAddress;
            // A section can be larger in memory than in the file, or the other way round. Taking
            // the larger size finds the owner of an address in the part without file data, so that
            // the next test can say what is wrong with it: with virtual size 0x3000 and raw size
            // 0x1000, offset 0x2000 is inside the section but has no bytes.
            const uint64_t mapped = std::max(s.virtualSize, s.rawSize);
            if (into >= mapped) continue;
            // The first half keeps the subtraction from going below zero, and comparing with the
            // remainder avoids a sum that could wrap. With 0x200 raw bytes, 0x20 bytes at 0x1F0
            // fail, as only 0x10 are left.
            if (into > s.rawSize || length > s.rawSize - into)
                file_.fail(std::string(what) + " lies outside its section's file data");
            file_.require(s.rawOffset + into, length, what);
            return s.rawOffset + into;
        }
        file_.fail(std::string(what) + " (RVA " + std::to_string(rva) + ") lies in no section");
    }

    uint32_t u32(uint64_t rva, const char* what) const { return file_.u32(offset(rva, 4, what), what); }
    uint16_t u16(uint64_t rva, const char* what) const { return file_.u16(offset(rva, 2, what), what); }

    // Zero-terminated text at `rva`, within one section.
    std::string cString(uint64_t rva, const char* what) const {
        const uint64_t at = offset(rva, 1, what);
        for (const PeSection& s : sections_) {
            // offset() has already placed the first byte in file data, so this finds the same
            // section again, now to learn how much of it is left.
            if (rva < s.virtualAddress || rva - s.virtualAddress >= s.rawSize) continue;
            // The text is searched for in a view that ends with the section's file data or with
            // the file, whichever comes first, so a missing terminator cannot lead into the next
            // section.
            const uint64_t left = s.rawSize - (rva - s.virtualAddress);
            const Bytes part(file_.slice(at, std::min<uint64_t>(left, file_.size() - at), what),
                             file_.name());
            return part.cString(0, what);
        }
        file_.fail(std::string(what) + " lies in no section");
    }

    const Bytes& file() const { return file_; }
    const std::vector<std::string>& sectionNames() const { return names_; }
    bool hasSymbolTable() const { return symbolTable_; }

private:
    const Bytes& file_;
    Directory directories_[16];
    std::vector<PeSection> sections_;
    std::vector<std::string> names_;
    bool symbolTable_ = false;
};

void readExports(const PeImage& pe, ModuleInfo& info) {
    const auto dir = pe.directory(DirExport);
    if (dir.rva == 0) return;
    pe.offset(dir.rva, 40, "the export directory");
    const uint32_t nameCount = pe.u32(dir.rva + 24, "the export name count");
    const uint32_t names = pe.u32(dir.rva + 32, "the export name table");
    // Checking the whole table first refuses an absurd count before any name is collected. The
    // product must be 64-bit: 0x40000000 names times 4 would be 0 in 32 bits.
    pe.offset(names, uint64_t(nameCount) * 4, "the export name table");
    for (uint32_t i = 0; i < nameCount; ++i)
        info.exports.push_back(pe.cString(pe.u32(names + 4 * uint64_t(i), "an export name"), "an export name"));
}

void readImports(const PeImage& pe, ModuleInfo& info) {
    if (const auto dir = pe.directory(DirImport); dir.rva != 0) {
        // The descriptors have no count; a closing one with both fields zero ends them. If it is
        // missing, the offset check stops the loop where the section's file data ends.
        for (uint64_t at = dir.rva;; at += 20) {
            pe.offset(at, 20, "an import descriptor");
            const uint32_t name = pe.u32(at + 12, "an import descriptor");
            if (name == 0 && pe.u32(at + 16, "an import descriptor") == 0) break;
            info.imports.push_back(pe.cString(name, "an imported DLL name"));
        }
    }
    if (const auto dir = pe.directory(DirDelayImport); dir.rva != 0) {
        // Delay-load descriptors are 32 bytes with the name at 4, and a zero name alone ends them.
        // Their DLLs join the same list after the plain imports, and a DLL found in both appears
        // twice.
        for (uint64_t at = dir.rva;; at += 32) {
            pe.offset(at, 32, "a delay-import descriptor");
            const uint32_t name = pe.u32(at + 4, "a delay-import descriptor");
            if (name == 0) break;
            info.imports.push_back(pe.cString(name, "a delay-imported DLL name"));
        }
    }
}

// Numeric types are listed the way resource scripts write them: "#24".
std::string numericType(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "#%u", unsigned(id));
    return text;
}

// Walks the tree with one nested callback per level. The count of visited entries is shared by the
// levels, so the limit holds for the whole tree and not for each directory.
class ResourceWalker {
public:
    ResourceWalker(const PeImage& pe, uint32_t rootRva) : pe_(pe), root_(rootRva) {}

    void walk(ModuleInfo& info) {
        forEachEntry(0, [&](bool typeNamed, uint32_t typeId, const std::string& typeName, uint32_t typeDir) {
            const std::string type = typeNamed ? typeName : numericType(typeId);
            forEachEntry(typeDir, [&](bool named, uint32_t id, const std::string& name, uint32_t nameDir) {
                forEachEntry(nameDir, [&](bool langNamed, uint32_t lang, const std::string&, uint32_t dataEntry) {
                    if (langNamed) pe_.file().fail("a resource language entry carries a name");
                    // Must come before the narrowing to uint16_t below, which would turn 0x10409
                    // into 0x0409.
                    if (lang > 0xFFFF) pe_.file().fail("a resource language is out of range");
                    // The data entry itself is found by its offset from the root, but the address
                    // stored in it is an ordinary RVA.
                    const uint32_t rva = pe_.u32(root_ + uint64_t(dataEntry), "a resource data entry");
                    const uint32_t size = pe_.u32(root_ + uint64_t(dataEntry) + 4, "a resource data entry");
                    const auto bytes = pe_.file().slice(pe_.offset(rva, size, "resource data"), size, "resource data");
                    if (info.resources.size() == MaxResources) pe_.file().fail("too many resources");
                    // A named resource gets id 0, so a non-empty name is what tells it from a
                    // numeric one. The bytes are copied into the entry.
                    info.resources.push_back({type, named ? 0 : id, uint16_t(lang), size, named ? name : "",
                                              std::vector<uint8_t>(bytes.begin(), bytes.end())});
                }, /*wantData=*/true);
            });
        });
    }

private:
    // Calls fn(named, id, name, target) for each entry of the directory at `dir`
    // (offset from the root); targets must be subdirectories, or data entries when
    // wantData is set.
    template <class Fn>
    void forEachEntry(uint32_t dir, Fn fn, bool wantData = false) {
        // The directory header is 16 bytes, with the counts of named and numeric entries at 12 and
        // 14; the 8-byte entries follow it.
        const uint16_t named = pe_.u16(root_ + uint64_t(dir) + 12, "a resource directory");
        const uint16_t ids = pe_.u16(root_ + uint64_t(dir) + 14, "a resource directory");
        const uint64_t count = uint64_t(named) + ids;
        pe_.offset(root_ + uint64_t(dir) + 16, count * 8, "a resource directory's entries");
        for (uint64_t i = 0; i < count; ++i) {
            // One directory can claim 65535 + 65535 = 131070 entries, and directories that share
            // children multiply that at each level.
            if (++visited_ > MaxEntriesVisited) pe_.file().fail("the resource tree is too large");
            const uint64_t at = root_ + uint64_t(dir) + 16 + 8 * i;
            const uint32_t nameField = pe_.u32(at, "a resource directory entry");
            const uint32_t target = pe_.u32(at + 4, "a resource directory entry");
            // The high bit marks a subdirectory, so it must be set on the first two levels and
            // clear on the third. This also fixes the depth: a directory that points back to
            // itself cannot be followed beyond the third level.
            if (bool(target & HighBit) == wantData)
                pe_.file().fail(wantData ? "the resource tree is deeper than type, name and language"
                                         : "the resource tree is shallower than type, name and language");
            const bool isNamed = nameField & HighBit;
            fn(isNamed, isNamed ? 0 : nameField, isNamed ? name(nameField & ~HighBit) : std::string(),
               target & ~HighBit);
        }
    }

    // A resource name: a 16-bit length, then that many UTF-16 units.
    std::string name(uint32_t at) const {
        const uint16_t length = pe_.u16(root_ + uint64_t(at), "a resource name");
        pe_.offset(root_ + uint64_t(at) + 2, uint64_t(length) * 2, "a resource name");
        std::string text;
        for (uint16_t i = 0; i < length; ++i) {
            // Each unit outside printable ASCII becomes one '?', so the text has as many
            // characters as the name has units, but different names can come out the same.
            const uint16_t unit = pe_.u16(root_ + uint64_t(at) + 2 + 2 * uint64_t(i), "a resource name");
            text.push_back(unit >= 0x20 && unit < 0x7F ? char(unit) : '?');
        }
        return text;
    }

    const PeImage& pe_;
    // 64-bit, so that adding a 32-bit offset to it cannot wrap.
    uint64_t root_;
    uint64_t visited_ = 0;
};

} // namespace

ModuleInfo readPe(const Bytes& file) {
    const PeImage pe(file);
    ModuleInfo info;
    info.format = ModuleFormat::Pe;
    info.sections = pe.sectionNames();
    info.hasSymbolTable = pe.hasSymbolTable();
    readExports(pe, info);
    readImports(pe, info);

    const auto resources = pe.directory(DirResource);
    // pipl then stays empty, which readPropertyList reports as a module without a property list.
    if (resources.rva == 0) return info;
    ResourceWalker walker(pe, resources.rva);
    walker.walk(info);

    // The property list: type "PIPL", id 16000; the host's language first.
    std::optional<size_t> pick;
    for (size_t i = 0; i < info.resources.size(); ++i) {
        const ResourceEntry& r = info.resources[i];
        if (r.type != KX_PIPL_RESOURCE_TYPE || !r.name.empty() || r.id != KX_PIPL_RESOURCE_ID) continue;
        // The first match is kept as a fallback in case no entry has the host's language; one that
        // has it replaces the fallback and ends the search.
        if (!pick || r.language == KX_PIPL_RESOURCE_LANGUAGE) pick = i;
        if (r.language == KX_PIPL_RESOURCE_LANGUAGE) break;
    }
    if (pick) info.pipl = info.resources[*pick].data;
    return info;
}

} // namespace modreader::detail
