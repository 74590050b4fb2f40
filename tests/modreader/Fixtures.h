// Small module files built byte by byte, so each test knows where every field
// lies and can break exactly one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// Builds small ELF and PE modules in memory as raw bytes. Both builders fill a Blob, a growing
// buffer whose put helpers write little-endian integers at a chosen offset, while append and
// reserve return the offset where the new bytes begin. Those offsets then go into headers and
// tables, so a region is laid down before the fields that point to it are written. Each builder
// also keeps the offsets of selected fields next to the bytes, which lets a test overwrite one of
// them afterwards.
struct Blob {
    std::vector<uint8_t> bytes;

    size_t size() const { return bytes.size(); }
    // Never shortens the buffer, so put can call it for a field in the middle without cutting off
    // what follows.
    void pad(size_t to) {
        if (bytes.size() < to) bytes.resize(to, 0);
    }
    // Rounds the size up to a multiple of n with zero bytes: 99 with n = 4 becomes 100, and 100
    // stays 100. n must not be zero.
    void align(size_t n) { pad((bytes.size() + n - 1) / n * n); }
    size_t append(const std::string& s, bool terminate = true) {
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), s.begin(), s.end());
        if (terminate) bytes.push_back(0);
        return at;
    }
    size_t append(const std::vector<uint8_t>& v) {
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), v.begin(), v.end());
        return at;
    }
    size_t reserve(size_t n) {
        const size_t at = bytes.size();
        bytes.resize(at + n, 0);
        return at;
    }
    // Writes the low width bytes of v, lowest first, and grows the buffer with zeros when the
    // field lies past the end. 0x1234 with width 2 gives 34 12; higher bytes are dropped silently.
    // width must not exceed 8, since v has 64 bits to shift.
    void put(size_t at, uint64_t v, unsigned width) {
        pad(at + width);
        for (unsigned i = 0; i < width; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
    }
    void u8(size_t at, uint64_t v) { put(at, v, 1); }
    void u16(size_t at, uint64_t v) { put(at, v, 2); }
    void u32(size_t at, uint64_t v) { put(at, v, 4); }
    void u64(size_t at, uint64_t v) { put(at, v, 8); }
};

// An ELF string table: the empty name first, then `names`; their offsets.
template <size_t N>
std::array<size_t, N> stringTable(Blob& table, const std::array<const char*, N>& names) {
    // The empty name takes one zero byte at offset 0, so the first real name starts at 1. The four
    // section names below land at 1, 11, 19 and 27 in a table of 35 bytes.
    table.append("");
    std::array<size_t, N> at{};
    for (size_t i = 0; i < N; ++i) at[i] = table.append(names[i]);
    return at;
}

// An ELF64 shared object: null, .shstrtab, .kxpipl, .dynsym, .dynstr, with the
// section header table last. Offsets of the fields tests break are kept.
struct Elf {
    Blob file;
    size_t shoff = 0;                 // section header table
    // Meaningful once make has set shoff. A section header takes 64 bytes, so section(2) is shoff
    // + 128.
    size_t section(size_t i) const { return shoff + 64 * i; }
    // These must follow the order of the sh calls in make.
    static constexpr size_t Pipl = 2, Dynsym = 3, Dynstr = 4;
    size_t symbols = 0;               // first symbol after the null one
    size_t strings = 0;               // the dynamic string table's data

    static Elf make(const std::vector<uint8_t>& pipl) {
        Elf e;
        Blob& f = e.file;
        f.reserve(64);
        f.bytes[0] = 0x7F, f.bytes[1] = 'E', f.bytes[2] = 'L', f.bytes[3] = 'F';
        f.u8(4, 2);   // 64-bit
        f.u8(5, 1);   // little-endian
        f.u8(6, 1);
        f.u16(16, 3); // shared object
        f.u16(18, 62);
        f.u32(20, 1);
        f.u16(52, 64);

        Blob names;
        const auto [nShstrtab, nPipl, nDynsym, nDynstr] =
            stringTable(names, std::array{".shstrtab", ".kxpipl", ".dynsym", ".dynstr"});
        const size_t namesAt = f.append(names.bytes);

        f.align(4);
        const size_t piplAt = f.append(pipl);

        Blob str;
        const auto [sMain, sReg, sHidden, sUndef, sLocal] = stringTable(
            str, std::array{"MainEntry", "PluginDataEntryFunction2", "hiddenHelper", "__cxa_throw", "localThing"});
        f.align(8);
        e.strings = f.append(str.bytes);

        f.align(8);
        // Six entries of 24 bytes: the null symbol, left as zeros, and the five listed below.
        const size_t symAt = f.reserve(24 * 6);
        e.symbols = symAt + 24;
        struct Sym { size_t name; uint8_t info, other; uint16_t shndx; };
        // The high four bits of info are the binding, so 0x02 is local where 0x12 is global; other
        // = 2 means hidden and shndx = 0 undefined. That leaves the first two as exports.
        const Sym syms[] = {{sMain, 0x12, 0, 9}, {sReg, 0x12, 0, 9}, {sHidden, 0x12, 2, 9},
                            {sUndef, 0x12, 0, 0}, {sLocal, 0x02, 0, 9}};
        for (size_t i = 0; i < 5; ++i) {
            const size_t at = symAt + 24 * (i + 1);
            f.u32(at, syms[i].name);
            f.u8(at + 4, syms[i].info);
            f.u8(at + 5, syms[i].other);
            f.u16(at + 6, syms[i].shndx);
        }

        f.align(8);
        e.shoff = f.reserve(64 * 5);
        f.u64(40, e.shoff);
        f.u16(58, 64);
        f.u16(60, 5);
        f.u16(62, 1);
        // Goes through e.section, so e.shoff has to be set before the first call. Fields not
        // written here, such as flags and address, keep the zeros from reserve, and so does the
        // whole null header.
        auto sh = [&](size_t i, size_t name, uint32_t type, size_t off, size_t size, uint32_t link, size_t entsize) {
            const size_t at = e.section(i);
            f.u32(at, name);
            f.u32(at + 4, type);
            f.u64(at + 24, off);
            f.u64(at + 32, size);
            f.u32(at + 40, link);
            f.u64(at + 56, entsize);
        };
        sh(1, nShstrtab, 3, namesAt, names.size(), 0, 0);
        sh(2, nPipl, 1, piplAt, pipl.size(), 0, 0);
        // Link 4 is the index of .dynstr, where the symbol names are looked up.
        sh(3, nDynsym, 11, symAt, 24 * 6, 4, 24);
        sh(4, nDynstr, 3, e.strings, str.size(), 0, 0);
        return e;
    }
};

// A PE32+ DLL with one section (.rdata at RVA 0x1000, file offset 0x200) that
// holds the export directory, one import, and a resource tree with "PIPL"/16000
// and the manifest 24/2, both in language 0x0409.
struct Pe {
    Blob file;
    static constexpr size_t lfanew = 0x40;
    static constexpr size_t coff = lfanew + 4;
    static constexpr size_t optional = coff + 20;
    // 240 is 112 fixed bytes plus 16 data directories of 8 bytes. The table therefore starts at
    // 0x148, and its one 40-byte header still ends before sectionOffset.
    static constexpr size_t sectionTable = optional + 240;
    static constexpr uint32_t sectionRva = 0x1000;
    static constexpr size_t sectionOffset = 0x200;
    // File offsets of fields tests break.
    size_t exportDir = 0, exportNames = 0, importDesc = 0;
    size_t resourceRoot = 0, piplDir = 0, piplDataEntry = 0, piplNameString = 0;

    // Holds for offsets from sectionOffset on: 0x210 becomes RVA 0x1010.
    uint32_t rvaOf(size_t fileOffset) const { return uint32_t(sectionRva + (fileOffset - sectionOffset)); }

    static Pe make(const std::vector<uint8_t>& pipl, const std::string& manifest) {
        Pe p;
        Blob& f = p.file;
        f.reserve(sectionOffset);
        f.bytes[0] = 'M', f.bytes[1] = 'Z';
        f.u32(0x3C, lfanew);
        f.u32(lfanew, 0x00004550);
        f.u16(coff, 0x8664);
        f.u16(coff + 2, 1);
        f.u16(coff + 16, 240);
        f.u16(coff + 18, 0x2022);
        f.u16(optional, 0x20B);
        f.u32(optional + 108, 16);

        // Export directory and names.
        p.exportDir = f.reserve(40);
        p.exportNames = f.reserve(8);
        const size_t n1 = f.append("MainEntry");
        const size_t n2 = f.append("PluginDataEntryFunction2");
        f.u32(p.exportDir + 24, 2);
        f.u32(p.exportDir + 32, p.rvaOf(p.exportNames));
        f.u32(p.exportNames, p.rvaOf(n1));
        f.u32(p.exportNames + 4, p.rvaOf(n2));

        // One import and the terminating empty descriptor.
        f.align(4);
        // Two descriptors of 20 bytes; the second is never filled in.
        p.importDesc = f.reserve(40);
        const size_t dll = f.append("KERNEL32.dll");
        f.u32(p.importDesc + 12, p.rvaOf(dll));
        f.u32(p.importDesc + 16, p.rvaOf(dll)); // any non-zero thunk

        // Resource tree: root -> {"PIPL", 24} -> {16000 | 2} -> {0x0409} -> data.
        f.align(4);
        const size_t root = p.resourceRoot = f.reserve(16 + 2 * 8);
        // Links within the resource tree count from its root, while the data entries hold RVAs,
        // hence rel for the one and rvaOf for the other.
        auto rel = [&](size_t at) { return uint32_t(at - root); };
        // Reserves a 16-byte directory header plus 8 bytes per entry and sets the two counts. The
        // entries, from +16 on, are written further down, when the nodes they point to have
        // offsets.
        auto dir = [&](uint16_t named, uint16_t ids) {
            const size_t at = f.reserve(16 + 8 * (named + ids));
            f.u16(at + 12, named);
            f.u16(at + 14, ids);
            return at;
        };
        f.u16(root + 12, 1);
        f.u16(root + 14, 1);
        p.piplNameString = f.reserve(2 + 8);
        // The length counts UTF-16 units, not bytes, and no terminator follows the text.
        f.u16(p.piplNameString, 4);
        for (int i = 0; i < 4; ++i) f.u16(p.piplNameString + 2 + 2 * size_t(i), uint8_t("PIPL"[i]));
        const size_t piplNames = p.piplDir = dir(0, 1);
        const size_t piplLangs = dir(0, 1);
        const size_t manNames = dir(0, 1);
        const size_t manLangs = dir(0, 1);
        p.piplDataEntry = f.reserve(16);
        const size_t manEntry = f.reserve(16);
        f.align(4);
        const size_t piplData = f.append(pipl);
        f.align(4);
        const size_t manData = f.append(manifest, false);

        // The top bit marks the first word of an entry as the offset of a name string, and the
        // second word as the offset of a subdirectory. Without it they are a numeric id and the
        // offset of a data entry.
        f.u32(root + 16, 0x80000000u | rel(p.piplNameString));
        f.u32(root + 20, 0x80000000u | rel(piplNames));
        f.u32(root + 24, 24);
        f.u32(root + 28, 0x80000000u | rel(manNames));
        f.u32(piplNames + 16, 16000);
        f.u32(piplNames + 20, 0x80000000u | rel(piplLangs));
        f.u32(piplLangs + 16, 0x0409);
        f.u32(piplLangs + 20, rel(p.piplDataEntry));
        f.u32(manNames + 16, 2);
        f.u32(manNames + 20, 0x80000000u | rel(manLangs));
        f.u32(manLangs + 16, 0x0409);
        f.u32(manLangs + 20, rel(manEntry));
        f.u32(p.piplDataEntry, p.rvaOf(piplData));
        f.u32(p.piplDataEntry + 4, pipl.size());
        f.u32(manEntry, p.rvaOf(manData));
        f.u32(manEntry + 4, manifest.size());

        // The padding comes before the size is taken, so the section ends exactly where the file
        // does.
        f.align(0x200);
        const size_t sectionSize = f.size() - sectionOffset;
        // Data directories: export, import, resource.
        f.u32(optional + 112, p.rvaOf(p.exportDir));
        f.u32(optional + 116, 40);
        f.u32(optional + 120, p.rvaOf(p.importDesc));
        f.u32(optional + 124, 40);
        f.u32(optional + 128, p.rvaOf(root));
        f.u32(optional + 132, uint32_t(f.size() - root));
        // The one section.
        const std::string name = ".rdata";
        for (size_t i = 0; i < name.size(); ++i) f.bytes[sectionTable + i] = uint8_t(name[i]);
        f.u32(sectionTable + 8, sectionSize);
        f.u32(sectionTable + 12, sectionRva);
        f.u32(sectionTable + 16, sectionSize);
        f.u32(sectionTable + 20, sectionOffset);
        return p;
    }
};

} // namespace fixtures
