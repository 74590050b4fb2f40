// ELF64 little-endian: the section headers give the property-list section and
// the dynamic symbol table, whose defined global symbols are the exports.
#include "Bytes.h"

#include "kestrix/KestrixHost.h"

namespace modreader::detail {
namespace {

// Turns the bytes of an ELF file into a ModuleInfo. The file header locates the section header
// table, and the headers are read into Section records. One of these sections supplies the names,
// and a single pass over the records then fills the result. Offsets and sizes stay unchecked
// inside a Section until its contents are sliced, and a failed check throws ModuleError, so no
// partial result is returned.
constexpr uint32_t ShtSymtab = 2;
constexpr uint32_t ShtNobits = 8;
constexpr uint32_t ShtDynsym = 11;
constexpr uint16_t ShnUndef = 0;
constexpr uint16_t ShnXIndex = 0xFFFF;
constexpr uint8_t StbGlobal = 1, StbWeak = 2, StbGnuUnique = 10;
constexpr uint8_t StvDefault = 0, StvProtected = 3;
constexpr uint64_t SectionHeaderSize = 64;
constexpr uint64_t SymbolSize = 24;

// The header fields used here, in host byte order; link is the index of a related section, which
// for a dynamic symbol table is its string table.
struct Section {
    uint32_t name;
    uint32_t type;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint64_t entrySize;
};

} // namespace

// Leaves imports and resources empty, as these are filled for PE files only.
ModuleInfo readElf(const Bytes& file) {
    file.require(0, 64, "the ELF header");
    if (file.u8(4, "ELF class") != 2) file.fail("not a 64-bit ELF file");
    if (file.u8(5, "ELF data encoding") != 1) file.fail("not a little-endian ELF file");

    const uint64_t shoff = file.u64(40, "e_shoff");
    const uint16_t shentsize = file.u16(58, "e_shentsize");
    uint64_t shnum = file.u16(60, "e_shnum");
    uint64_t shstrndx = file.u16(62, "e_shstrndx");
    if (shoff == 0) file.fail("the ELF file has no section headers");
    if (shentsize < SectionHeaderSize)
        file.fail("ELF section header size " + std::to_string(shentsize) + " is too small");

    // Headers are shentsize bytes apart, which may exceed the 64 bytes read from each.
    auto readSection = [&](uint64_t index) {
        const uint64_t at = shoff + index * shentsize;
        file.require(at, SectionHeaderSize, "an ELF section header");
        return Section{file.u32(at, "sh_name"),    file.u32(at + 4, "sh_type"),
                       file.u64(at + 24, "sh_offset"), file.u64(at + 32, "sh_size"),
                       file.u32(at + 40, "sh_link"), file.u64(at + 56, "sh_entsize")};
    };
    // Extended numbering keeps the real counts in section 0.
    if (shnum == 0) shnum = readSection(0).size;
    if (shstrndx == ShnXIndex) shstrndx = readSection(0).link;
    // Bounded by the file before anything is allocated for it.
    if (shnum > file.size() / shentsize) file.fail("the ELF section header table lies outside the file");
    file.require(shoff, shnum * shentsize, "the ELF section header table");
    // Also rejects a count that is still zero after extended numbering.
    if (shstrndx >= shnum) file.fail("the ELF section name table index is out of range");

    std::vector<Section> sections;
    sections.reserve(size_t(shnum));
    for (uint64_t i = 0; i < shnum; ++i) sections.push_back(readSection(i));

    const Section& names = sections[size_t(shstrndx)];
    if (names.type == ShtNobits) file.fail("the ELF section name table has no data");
    // A view of this section alone, so a name offset that runs past the table fails even when it
    // still lies inside the file.
    const auto nameTable = Bytes(file.slice(names.offset, names.size, "the ELF section name table"),
                                 file.name() + " (section names)");
    auto sectionName = [&](const Section& s) { return nameTable.cString(s.name, "an ELF section name"); };

    ModuleInfo info;
    info.format = ModuleFormat::Elf;
    bool havePipl = false;
    for (const Section& s : sections) {
        const std::string name = sectionName(s);
        if (!name.empty()) info.sections.push_back(name);
        if (s.type == ShtSymtab) info.hasSymbolTable = true;
        // Such a section occupies no file bytes, so its offset and size must not be used for a
        // slice.
        if (s.type == ShtNobits) continue;
        // The first section of this name wins, even an empty one, which is why a flag is kept
        // instead of testing pipl.
        if (!havePipl && name == KX_PIPL_ELF_SECTION) {
            auto bytes = file.slice(s.offset, s.size, "the property-list section");
            info.pipl.assign(bytes.begin(), bytes.end());
            havePipl = true;
        }
        if (s.type == ShtDynsym) {
            if (s.entrySize != 0 && s.entrySize < SymbolSize)
                file.fail("ELF dynamic symbol size " + std::to_string(s.entrySize) + " is too small");
            const uint64_t entry = s.entrySize ? s.entrySize : SymbolSize;
            if (s.link >= sections.size()) file.fail("the ELF dynamic symbol table names no string table");
            const Section& strings = sections[s.link];
            const auto stringTable =
                Bytes(file.slice(strings.offset, strings.size, "the ELF dynamic string table"),
                      file.name() + " (dynamic strings)");
            const auto symbols = Bytes(file.slice(s.offset, s.size, "the ELF dynamic symbol table"),
                                       file.name() + " (dynamic symbols)");
            // Starts at the second entry because ELF reserves symbol 0. With 24-byte entries and a
            // 72-byte table, the symbols at 24 and 48 are read.
            for (uint64_t at = entry; at + SymbolSize <= symbols.size(); at += entry) {
                const uint8_t info8 = symbols.u8(at + 4, "st_info");
                // The upper four bits hold the binding: 0x12 gives 1, a global symbol.
                const uint8_t binding = info8 >> 4;
                const uint8_t visibility = symbols.u8(at + 5, "st_other") & 3;
                const uint16_t shndx = symbols.u16(at + 6, "st_shndx");
                // An undefined symbol is one the module needs from elsewhere, not one it offers.
                if (shndx == ShnUndef) continue;
                if (binding != StbGlobal && binding != StbWeak && binding != StbGnuUnique) continue;
                // Hidden and internal symbols cannot be reached from outside the module.
                if (visibility != StvDefault && visibility != StvProtected) continue;
                std::string symbol = stringTable.cString(symbols.u32(at, "st_name"), "an ELF symbol name");
                if (!symbol.empty()) info.exports.push_back(std::move(symbol));
            }
        }
    }
    return info;
}

} // namespace modreader::detail
