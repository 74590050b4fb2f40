// The module reader on well-formed files, and on truncated and corrupt ones:
// a clear ModuleError every time, never a read past the buffer (the inputs sit
// in exactly-sized heap blocks, so the sanitizer builds see any overrun).
#include "modreader/ModuleReader.h"

#include "ExpectedPropertyList.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using modreader::ModuleError;
using modreader::ModuleFormat;

// Exercises the module reader and the property-list parser on good and damaged input. Good
// fixtures must yield the expected exports, imports, resources and properties; tables of single
// corruptions must each produce a particular error text; cut and randomly damaged files are fed in
// to exercise the bounds checks. errorOf and listError turn a thrown ModuleError into text, with
// an empty result for success, and the tables compare against that. Fixture offsets are plain
// numbers, so they stay valid in the copies that the tests damage.
const std::string url = "https://vresk.invalid/support";

// Built with the same url that ParsesTheThirteenProperties passes to expected::properties, so the
// bytes and the expected offsets and lengths belong together.
std::vector<uint8_t> piplBytes() {
    const std::string list = expected::list(url);
    return {list.begin(), list.end()};
}

const std::string manifest = R"(<assembly><requestedExecutionLevel level="asInvoker" uiAccess="false"/></assembly>)";

// The error text, or "" when the file was read without one.
std::string errorOf(const std::vector<uint8_t>& bytes) {
    // An exactly-sized copy, so that one byte too far is outside the block.
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    // Just ModuleError is turned into text. Another exception type escapes and fails the calling
    // test, which is how the sweeps below notice one although they ignore the text.
    try {
        modreader::readModule(exact, "fixture.kxfx");
    } catch (const ModuleError& e) {
        return e.what();
    }
    return "";
}

// Takes its argument by value, so the caller's list keeps its order. The ELF test uses it to avoid
// depending on the order of the symbols.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FourCC, FirstCharacterIsMostSignificant) {
    // 'e', 'F', 'K' and 'T' are 0x65, 0x46, 0x4B and 0x54, read from the top byte down. The
    // static_assert also keeps fourCC usable in constant expressions.
    static_assert(modreader::fourCC("eFKT") == 0x65464B54);
    EXPECT_EQ(modreader::fourCCText(0x65464B54), "eFKT");
    // Bytes with no printable character come out as question marks, here the three zeros and the
    // 1.
    EXPECT_EQ(modreader::fourCCText(0x00000001), "????");
}

TEST(ElfFile, ReadsTheExportsAndTheSection) {
    const auto pipl = piplBytes();
    const auto info = modreader::readModule(fixtures::Elf::make(pipl).file.bytes, "fixture.kxfx");
    EXPECT_EQ(info.format, ModuleFormat::Elf);
    // Hidden, undefined and local symbols are not exports.
    EXPECT_EQ(sorted(info.exports), (std::vector<std::string>{"MainEntry", "PluginDataEntryFunction2"}));
    // Compares whole contents, so padding taken in from around the section would show up as a
    // difference.
    EXPECT_EQ(info.pipl, pipl);
    EXPECT_TRUE(info.imports.empty());
    EXPECT_TRUE(info.resources.empty());
    // The null section at index 0 is not listed.
    EXPECT_EQ(info.sections, (std::vector<std::string>{".shstrtab", ".kxpipl", ".dynsym", ".dynstr"}));
}

TEST(PeFile, ReadsExportsImportsAndResources) {
    const auto pipl = piplBytes();
    const auto info = modreader::readModule(fixtures::Pe::make(pipl, manifest).file.bytes, "fixture.kxfx");
    EXPECT_EQ(info.format, ModuleFormat::Pe);
    // Not sorted, unlike the ELF case: the names must come in the order of the export name table.
    EXPECT_EQ(info.exports, (std::vector<std::string>{"MainEntry", "PluginDataEntryFunction2"}));
    EXPECT_EQ(info.imports, (std::vector<std::string>{"KERNEL32.dll"}));
    // Stops the test here if the count is wrong, because the lines below index both entries.
    ASSERT_EQ(info.resources.size(), 2u);
    EXPECT_EQ(info.resources[0].type, "PIPL");
    EXPECT_EQ(info.resources[0].id, 16000u);
    EXPECT_EQ(info.resources[0].language, 0x0409);
    EXPECT_EQ(info.resources[0].size, pipl.size());
    // A resource type given by number is reported as '#' and the number, where a named type keeps
    // its name.
    EXPECT_EQ(info.resources[1].type, "#24");
    EXPECT_EQ(info.resources[1].id, 2u);
    // Works as an exact comparison because the fixture stores the manifest without a terminating
    // zero.
    EXPECT_EQ(std::string(info.resources[1].data.begin(), info.resources[1].data.end()), manifest);
    EXPECT_EQ(info.pipl, pipl);
    EXPECT_EQ(info.sections, (std::vector<std::string>{".rdata"}));
    EXPECT_FALSE(info.hasSymbolTable);
}

TEST(ModuleFile, RejectsWhatIsNoModule) {
    EXPECT_NE(errorOf({}).find("not a module file"), std::string::npos);
    EXPECT_NE(errorOf({'#', '!', '/', 'b'}).find("not a module file"), std::string::npos);
    // Three of the four ELF magic bytes: too short a file must be turned away before the fourth is
    // looked at.
    EXPECT_NE(errorOf({0x7F, 'E', 'L'}).find("not a module file"), std::string::npos);
    const std::string missing = "/nonexistent/Vresk.kxfx";
    try {
        // With one argument the reader opens the path itself, so the message has to contain that
        // path.
        modreader::readModule(missing);
        FAIL() << "no error for a missing file";
    } catch (const ModuleError& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
}

// One row of a corruption table. apply edits a private copy of the good file.
struct Corruption {
    const char* name;
    std::function<void(fixtures::Blob&)> apply;
    const char* message; // part of the expected error text
};

void expectErrors(const std::vector<uint8_t>& good, const std::vector<Corruption>& cases) {
    // The undamaged file must read without error first; otherwise the errors below could come from
    // the fixture and not from the corruption.
    ASSERT_EQ(errorOf(good), "");
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies the good bytes for each case, so damage does not add up from one row to the next.
        fixtures::Blob bad{good};
        c.apply(bad);
        const std::string error = errorOf(bad.bytes);
        // Also fails when the damaged file is accepted, since an empty text contains none of the
        // messages.
        EXPECT_NE(error.find(c.message), std::string::npos) << "error: \"" << error << "\"";
        // rfind with position 0 can match at the very start alone, which makes this a test for a
        // prefix.
        EXPECT_EQ(error.rfind("fixture.kxfx", 0), 0u) << "the message names the file: " << error;
    }
}

TEST(ElfFile, CorruptHeadersGiveClearErrors) {
    const auto e = fixtures::Elf::make(piplBytes());
    // Within a section header, +0 is the name, +32 the size, +40 the link and +56 the entry size,
    // which is what the rows below add to these offsets.
    const size_t pipl = e.section(fixtures::Elf::Pipl), dynsym = e.section(fixtures::Elf::Dynsym);
    const size_t dynstr = e.section(fixtures::Elf::Dynstr);
    // The overflow rows pick values whose sums wrap: an offset of 2^64 - 9 plus a 64-byte header
    // gives 55, which would look as if it lay inside the file. Index 5 is the first invalid one
    // with five sections. A string table cut to 3 bytes holds a zero, 'M' and 'a', so MainEntry
    // starts inside it and never ends.
    expectErrors(e.file.bytes, {
        {"32-bit", [](auto& f) { f.u8(4, 1); }, "not a 64-bit ELF"},
        {"big-endian", [](auto& f) { f.u8(5, 2); }, "not a little-endian ELF"},
        {"no section headers", [](auto& f) { f.u64(40, 0); }, "no section headers"},
        {"section headers past the end", [](auto& f) { f.u64(40, f.size()); }, "outside the file"},
        {"section header offset overflows", [](auto& f) { f.u64(40, ~uint64_t(0) - 8); }, "outside the file"},
        {"too many sections", [](auto& f) { f.u16(60, 0xFEFF); }, "outside the file"},
        {"tiny section header size", [](auto& f) { f.u16(58, 8); }, "too small"},
        {"name table index out of range", [](auto& f) { f.u16(62, 5); }, "out of range"},
        {"section data past the end", [=](auto& f) { f.u64(pipl + 32, f.size()); }, "outside the file"},
        {"section size overflows", [=](auto& f) { f.u64(pipl + 32, ~uint64_t(0)); }, "outside the file"},
        {"section name outside the table", [=](auto& f) { f.u32(pipl, 0x10000); }, "outside the file"},
        {"symbol table links nowhere", [=](auto& f) { f.u32(dynsym + 40, 77); }, "names no string table"},
        {"symbol entries too small", [=](auto& f) { f.u64(dynsym + 56, 4); }, "too small"},
        {"symbol name outside strings", [=](auto& f) { f.u32(e.symbols, 0xFFFFFF); }, "outside the file"},
        {"strings not terminated", [=](auto& f) { f.u64(dynstr + 32, 3); }, "not terminated"},
    });
}

TEST(PeFile, CorruptHeadersGiveClearErrors) {
    using fixtures::Pe;
    const auto p = Pe::make(piplBytes(), manifest);
    const size_t root = p.resourceRoot;
    // 0x40000000 export names of 4 bytes each make 2^32, which is zero in 32-bit arithmetic. In
    // the resource rows, root + 20 is the target of the "PIPL" entry: 0x80000000 means a
    // subdirectory at offset 0, the root itself, while the plain offset of a data entry ends the
    // tree at the type level.
    expectErrors(p.file.bytes, {
        {"header offset past the end", [](auto& f) { f.u32(0x3C, f.size() - 2); }, "outside the file"},
        {"header offset huge", [](auto& f) { f.u32(0x3C, 0xFFFFFFFF); }, "outside the file"},
        {"no PE signature", [](auto& f) { f.u8(Pe::lfanew, 'X'); }, "signature is missing"},
        {"32-bit image", [](auto& f) { f.u16(Pe::optional, 0x10B); }, "not a 64-bit"},
        {"optional header too small", [](auto& f) { f.u16(Pe::coff + 16, 64); }, "too small"},
        {"section table past the end", [](auto& f) { f.u16(Pe::coff + 2, 0xFFFF); }, "outside the file"},
        {"section data past the end", [](auto& f) { f.u32(Pe::sectionTable + 20, 0xFFFFFF00); }, "outside the file"},
        {"export directory in no section", [](auto& f) { f.u32(Pe::optional + 112, 0x90000); }, "in no section"},
        {"export names without end", [=](auto& f) { f.u32(p.exportDir + 24, 0x40000000); }, "outside"},
        {"export name in no section", [=](auto& f) { f.u32(p.exportNames, 0x7FFFFFF0); }, "in no section"},
        {"export name not terminated",
         [=](auto& f) {
             // The file ends with the section, so a name starting at this byte has no room for a
             // terminator.
             f.u8(f.size() - 1, 'x'); // the section's last byte
             f.u32(p.exportNames, p.rvaOf(f.size() - 1));
         },
         "not terminated"},
        {"import name in no section", [=](auto& f) { f.u32(p.importDesc + 12, 0x123456); }, "in no section"},
        {"import table without end", [=](auto& f) {
             // A non-zero thunk in each 20-byte slot removes the empty descriptor that ended the
             // table. The second slot still has a zero name address, which is where the expected
             // error comes from. The loop condition keeps the writes inside the file, as put would
             // otherwise enlarge it.
             for (size_t at = p.importDesc; at + 20 <= f.size(); at += 20) f.u32(at + 16, 1);
         }, "an imported DLL name"},
        {"resource entries past the end", [=](auto& f) { f.u16(root + 14, 0xFFFF); }, "outside"},
        {"resource tree loops back to the root",
         [=](auto& f) { f.u32(root + 20, 0x80000000u); }, "deeper than type, name and language"},
        {"resource tree too shallow", [=](auto& f) { f.u32(root + 20, uint32_t(p.piplDataEntry - root)); },
         "shallower"},
        {"resource name past the end", [=](auto& f) { f.u16(p.piplNameString, 0xFFFF); }, "outside"},
        {"resource data in no section", [=](auto& f) { f.u32(p.piplDataEntry, 0x500000); }, "in no section"},
        {"resource data past its section", [=](auto& f) { f.u32(p.piplDataEntry + 4, 0x100000); }, "outside"},
    });
}

// Every prefix of a file: an error or, where nothing needed was cut, the same
// reading; never a crash or a read past the end.
void sweepTruncations(const std::vector<uint8_t>& file, bool everyPrefixFails) {
    const std::string full = errorOf(file);
    ASSERT_EQ(full, "");
    // Runs from the empty file up to one byte less than the whole.
    for (size_t length = 0; length < file.size(); ++length) {
        const std::vector<uint8_t> prefix(file.begin(), file.begin() + long(length));
        const std::string error = errorOf(prefix);
        // Without the flag the outcome is not compared with anything; the call still exercises the
        // reads for that length.
        if (everyPrefixFails) {
            ASSERT_NE(error, "") << "a file cut to " << length << " bytes was read without error";
        }
    }
}

TEST(ModuleFile, TruncatedFilesGiveErrors) {
    const auto pipl = piplBytes();
    // The ELF section headers come last: every cut loses some.
    sweepTruncations(fixtures::Elf::make(pipl).file.bytes, true);
    sweepTruncations(fixtures::Pe::make(pipl, manifest).file.bytes, false);
}

TEST(ModuleFile, RandomDamageNeverReadsPastTheBuffer) {
    const auto pipl = piplBytes();
    // A fixed seed repeats the same damage on each run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 random(20261101);
    for (const auto& good : {fixtures::Elf::make(pipl).file.bytes, fixtures::Pe::make(pipl, manifest).file.bytes}) {
        // Both bounds are inclusive, hence size() - 1.
        std::uniform_int_distribution<size_t> where(0, good.size() - 1);
        std::uniform_int_distribution<int> value(0, 255), count(1, 8);
        for (int round = 0; round < 3000; ++round) {
            std::vector<uint8_t> bad = good;
            // Between one and eight writes. Positions may repeat and a value may equal the old
            // one, so fewer bytes can end up changed.
            for (int n = count(random); n > 0; --n) bad[where(random)] = uint8_t(value(random));
            errorOf(bad); // either outcome is fine; the sanitizers watch the reads
        }
    }
}

// The real module of this build, cut at every length.
TEST(ModuleFile, TheBuiltModuleCutAnywhere) {
    std::FILE* f = std::fopen(VRESK_MODULE_FILE, "rb");
    ASSERT_NE(f, nullptr) << VRESK_MODULE_FILE;
    std::vector<uint8_t> bytes;
    // c is an int so that EOF stays distinct from a byte 0xFF, which fgetc returns as 255.
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    std::fclose(f);
    // Longer modules are swept at a stride; headers and tables are swept fully.
    const auto info = modreader::readModule(bytes, VRESK_MODULE_FILE);
    EXPECT_FALSE(info.pipl.empty());
    // Goes one byte at a time up to 4096, then on to 4157, 4218 and so forth.
    for (size_t length = 0; length < bytes.size(); length += (length < 4096 ? 1 : 61)) {
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + long(length));
        errorOf(prefix);
    }
}

TEST(PropertyList, ParsesTheThirteenProperties) {
    const auto list = modreader::parsePropertyList(piplBytes());
    EXPECT_EQ(list.version, 1);
    // An ASSERT, so that a short list stops the test before the loop indexes it.
    ASSERT_EQ(list.properties.size(), 13u);
    const auto want = expected::properties(url);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(list.properties[i].offset, want[i].offset);
        EXPECT_EQ(list.properties[i].data.size(), size_t(want[i].length));
    }
    // Checked before the next line dereferences the result; find gives a null pointer for an
    // absent key, as the "none" lookup shows.
    ASSERT_NE(list.find(modreader::fourCC("eINF")), nullptr);
    EXPECT_EQ(list.find(modreader::fourCC("eINF"))->data.size(), 2u);
    EXPECT_EQ(list.find(modreader::fourCC("none")), nullptr);

    const auto id = modreader::decodeIdentity(list);
    EXPECT_EQ(id.displayName, "QN Vresk");
    EXPECT_EQ(id.matchName, "QN Vresk");
    EXPECT_EQ(id.category, "Distort");
    EXPECT_EQ(id.entryPoint, "MainEntry");
    // The same number as 'eFKT' in the FourCC test.
    EXPECT_EQ(id.kind, 0x65464B54u);
    EXPECT_EQ(id.versionA, 13);
    EXPECT_EQ(id.versionB, 28);
    EXPECT_EQ(id.effectVersion, 0x000D0600u);
    EXPECT_EQ(id.capabilityFlags, 0x02000040u);
    EXPECT_EQ(id.capabilityFlags2, 0x08001400u);
    EXPECT_EQ(id.supportUrl, url);
}

// The counterpart of errorOf for the property-list parser alone, which gets no file name to put in
// its messages.
std::string listError(const std::vector<uint8_t>& bytes) {
    // Copied for the same reason as in errorOf: a Blob that has grown may own more memory than its
    // size shows.
    const std::vector<uint8_t> exact(bytes);
    try {
        modreader::parsePropertyList(exact);
    } catch (const ModuleError& e) {
        return e.what();
    }
    return "";
}

TEST(PropertyList, TruncatedOrMalformedListsGiveErrors) {
    const auto good = piplBytes();
    // Unlike a PE file, a list may not lose even its last byte unnoticed.
    for (size_t length = 0; length < good.size(); ++length)
        ASSERT_NE(listError({good.begin(), good.begin() + long(length)}), "") << "cut to " << length;

    struct Case {
        const char* name;
        size_t offset;
        uint32_t value;
        const char* message;
    };
    // The count lies at offset 6 and the first property at 10, with its length 12 bytes in. The
    // list has 13 properties, so a count of 14 fails at the last one. 0x80000000 is negative as a
    // signed 32-bit length, and 0x7FFFFFFF is the largest positive one. The last row gives the
    // property at 278 a length of 33, more than the list has left.
    const Case cases[] = {
        {"count beyond the data", 6, 14, "property 14 of 14 is truncated"},
        {"count huge", 6, 0xFFFFFFFF, "claims 4294967295 properties"},
        {"negative length", 10 + 12, 0x80000000, "negative length"},
        {"length past the end", 10 + 12, 0x7FFFFFFF, "runs past the end"},
        {"last length past the end", 278 + 12, 33, "runs past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::Blob bad{good};
        bad.u32(c.offset, c.value);
        const std::string error = listError(bad.bytes);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(PropertyList, MissingFillAfterTheLastPropertyIsAccepted) {
    fixtures::Blob list;
    list.u16(0, 1);
    list.u32(6, 1);
    // Keys are stored with their characters reversed: "FNIe" reads back as 'eINF'.
    list.append("RZT5FNIe", false);
    // The text ends at 18, so the length goes to 22, and the gap of four bytes is filled with
    // zeros by put.
    list.u32(list.size() + 4, 2);
    // Two bytes of data at 26 end the list at 28, with nothing added to reach a multiple of four.
    list.u16(list.size(), 0);
    const auto parsed = modreader::parsePropertyList(list.bytes);
    ASSERT_EQ(parsed.properties.size(), 1u);
    EXPECT_EQ(parsed.properties[0].key, modreader::fourCC("eINF"));
    EXPECT_EQ(parsed.properties[0].data.size(), 2u);
}

TEST(PropertyList, IdentityNamesTheBadProperty) {
    const auto good = modreader::parsePropertyList(piplBytes());
    struct Case {
        const char* name;
        std::function<void(modreader::PropertyList&)> damage;
        const char* message;
    };
    // Returns a reference into the list it is given, so the cases below change that copy directly.
    // The array type accepts keys of exactly four characters plus the terminator.
    auto prop = [](modreader::PropertyList& l, const char(&key)[5]) -> modreader::Property& {
        for (auto& p : l.properties)
            if (p.key == modreader::fourCC(key)) return p;
        // Called outside the try block below, so a wrong key in a case ends the test and is not
        // mistaken for the expected ModuleError.
        throw std::logic_error("no such property in the fixture");
    };
    // Setting a key to 0 hides the property from lookup, and pop_back drops 'eURL' because it
    // comes last. Three bytes are one short of the 4-byte kind. The first byte of 'name' is its
    // string length, so 200 claims more than the data holds, and twelve 'A's leave '8664' without
    // a zero byte.
    const Case cases[] = {
        {"no kind", [&](auto& l) { prop(l, "kind").key = 0; }, "'kind' is missing"},
        {"no URL", [&](auto& l) { l.properties.pop_back(); }, "'eURL' is missing"},
        {"short kind", [&](auto& l) { prop(l, "kind").data.resize(3); }, "'kind' is shorter"},
        {"short pair", [&](auto& l) { prop(l, "eSVR").data.resize(2); }, "'eSVR' is shorter"},
        {"empty name", [&](auto& l) { prop(l, "name").data.clear(); }, "'name' is empty"},
        {"name longer than its data", [&](auto& l) { prop(l, "name").data[0] = 200; }, "'name' holds a string of 200"},
        {"entry not terminated", [&](auto& l) { prop(l, "8664").data.assign(12, 'A'); }, "'8664' is not zero-terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = good;
        c.damage(bad);
        try {
            modreader::decodeIdentity(bad);
            // Reached when nothing was thrown. It records the failure without leaving the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const ModuleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

} // namespace
