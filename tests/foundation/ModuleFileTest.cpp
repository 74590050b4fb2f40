// The built module files, read as a host reads them: the property list byte for
// byte, the exports, and for the Windows DLL its imports and resources. Runs on
// this build's module and, when VRESK_WINDOWS_MODULE names one, on the DLL of a
// Windows build.
#include "identity/Registration.h"
#include "entry/Handlers.h"

#include "ExpectedIdentity.h"
#include "ExpectedPropertyList.h"

#include "modreader/ModuleReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The registration arguments that the property list has to repeat; the registration flags are left
// out.
struct Registered {
    std::string displayName, matchName, category, entryName, supportUrl;
    int32_t kind = 0, versionA = 0, versionB = 0;
};

// Runs the registration entry point linked into this test and returns what it announced. The
// address of the local result travels as the host pointer, which is how a callback without
// captures can reach it.
Registered registered() {
    Registered r;
    RegisterEffectFn record = [](void* host, const char* displayName, const char* matchName,
                                 const char* category, const char* entryName, int32_t kind, int32_t versionA,
                                 int32_t versionB, int32_t, const char* supportUrl) -> KxErr {
        auto* out = static_cast<Registered*>(host);
        *out = {displayName, matchName, category, entryName, supportUrl, kind, versionA, versionB};
        return 0;
    };
    // A fatal assertion cannot be used in a function that returns a value, so a failure here is
    // recorded and the caller continues.
    EXPECT_EQ(PluginDataEntryFunction2(&r, record, 0, 0), 0);
    return r;
}

// Which module a case reads: this build's own, or a Windows build's DLL
// (skipped when there is none, or when this build's own module is one).
enum class Which { Built, Windows };

// GoogleTest finds this by its name and argument type and uses it to print the parameter as a
// word.
[[maybe_unused]] void PrintTo(Which w, std::ostream* os) { *os << (w == Which::Built ? "built" : "windows"); }

// Loads the module chosen by the parameter before each test. A skip or a fatal failure in SetUp
// keeps the test body from running, so the bodies can rely on parsed module information.
class ModuleFile : public ::testing::TestWithParam<Which> {
protected:
    void SetUp() override {
        path_ = VRESK_MODULE_FILE;
        if (GetParam() == Which::Windows) {
            if (modreader::readModule(path_).format == modreader::ModuleFormat::Pe)
                GTEST_SKIP() << "this build's own module is the Windows DLL";
            const char* given = std::getenv("VRESK_WINDOWS_MODULE");
            // A variable that is set but empty counts as not given.
            if (!given || !*given) GTEST_SKIP() << "no Windows module given (VRESK_WINDOWS_MODULE)";
            path_ = given;
            // A path that was given but does not exist fails instead of skipping, so a mistyped
            // path cannot pass unnoticed.
            ASSERT_TRUE(std::filesystem::exists(path_)) << "VRESK_WINDOWS_MODULE names no file: " << path_;
        }
        info_ = modreader::readModule(path_);
        if (GetParam() == Which::Windows) {
            // The variable must name a PE file; otherwise the tests for DLLs alone would skip
            // themselves and the Windows run would prove little.
            ASSERT_EQ(info_.format, modreader::ModuleFormat::Pe);
        }
    }

    std::string path_;
    modreader::ModuleInfo info_;
};

TEST_P(ModuleFile, PropertyListIsTheTableByteForByte) {
    // The URL is taken from the registration because the expected list is built around it: it is
    // the last property and decides the total size.
    const std::string url = registered().supportUrl;
    const auto expectedProperties = expected::properties(url);
    const modreader::PropertyList list = modreader::parsePropertyList(info_.pipl);
    EXPECT_EQ(list.version, 1);
    EXPECT_EQ(list.reserved, 0u);
    // Must stop on a mismatch, because the loop below indexes both lists together.
    ASSERT_EQ(list.properties.size(), expectedProperties.size());
    for (size_t i = 0; i < expectedProperties.size(); ++i) {
        const auto& want = expectedProperties[i];
        const auto& got = list.properties[i];
        SCOPED_TRACE(want.diskKey);
        EXPECT_EQ(got.offset, want.offset);
        EXPECT_EQ(got.vendor, modreader::fourCC("5TZR"));
        EXPECT_EQ(got.id, 0);
        // The reader gives the key in reading order while the expected table holds disk order, so
        // "kind" is reversed to "dnik" before comparing. The vendor is compared the other way
        // round: "5TZR" here is "RZT5" on disk.
        std::string key = modreader::fourCCText(got.key);
        std::reverse(key.begin(), key.end());
        EXPECT_EQ(key, want.diskKey);
        // This is the length field's value, without fill: FNIe counts 2 although four bytes lie on
        // disk.
        EXPECT_EQ(got.data.size(), size_t(want.length));
    }
    const std::string want = expected::list(url);
    // Comparing the whole text also covers what the loop leaves out, such as the fill bytes and
    // the property contents.
    EXPECT_EQ(std::string(info_.pipl.begin(), info_.pipl.end()), want);
    // The last property starts at 278 and has 16 bytes of vendor, key, id and length before its
    // data, which gives 294.
    EXPECT_EQ(info_.pipl.size(), 294 + expectedProperties.back().data.size());
}

TEST_P(ModuleFile, PropertyListAgreesWithRegistrationAndGlobalSetup) {
    const modreader::PiplIdentity id = modreader::decodeIdentity(modreader::parsePropertyList(info_.pipl));
    const Registered r = registered();
    expected::identityAgrees(id, r);

    // Starts zeroed, so the flags afterwards are exactly the bits that global setup adds.
    HostOutput out{};
    vresk::globalSetup(&out);
    EXPECT_EQ(id.effectVersion, out.effectVersion);
    EXPECT_EQ(id.capabilityFlags, out.capabilityFlags);   // the OR mask, from zero
    EXPECT_EQ(id.capabilityFlags2, out.capabilityFlags2);
}

TEST_P(ModuleFile, ExportsOnlyTheTwoEntryPoints) {
    std::vector<std::string> exports = info_.exports;
    std::sort(exports.begin(), exports.end());
    // Compares the complete sorted list, so an additional export fails just as a missing one does.
    EXPECT_EQ(exports, (std::vector<std::string>{"MainEntry", "PluginDataEntryFunction2"}));
}

TEST_P(ModuleFile, CarriesItsPropertyListWhereTheHostLooks) {
    // An ELF module has no Windows resources, so its list must be in the named section and the
    // resource checks below do not apply.
    if (info_.format == modreader::ModuleFormat::Elf) {
        EXPECT_NE(std::find(info_.sections.begin(), info_.sections.end(), KX_PIPL_ELF_SECTION),
                  info_.sections.end());
        EXPECT_TRUE(info_.resources.empty());
        return;
    }
    // Exactly two resources: the property list and the library manifest.
    ASSERT_EQ(info_.resources.size(), 2u);
    // The checks go by position, with the property list first and the manifest second.
    const auto& pipl = info_.resources[0];
    EXPECT_EQ(pipl.type, "PIPL");
    EXPECT_EQ(pipl.id, 16000u);
    EXPECT_EQ(pipl.name, "");
    EXPECT_EQ(pipl.language, 0x0409);
    EXPECT_EQ(pipl.data, info_.pipl);
    const auto& manifest = info_.resources[1];
    // Type 24 is the Windows number for a manifest resource.
    EXPECT_EQ(manifest.type, "#24");
    EXPECT_EQ(manifest.id, 2u);
    EXPECT_EQ(manifest.name, "");
    const std::string xml(manifest.data.begin(), manifest.data.end());
    EXPECT_NE(xml.find(R"(level="asInvoker")"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(uiAccess="false")"), std::string::npos) << xml;
    // Equal first and last positions mean the name occurs no more than once, so the element has to
    // close itself: a separate closing tag would count as a second occurrence.
    EXPECT_EQ(xml.find("requestedExecutionLevel"), xml.rfind("requestedExecutionLevel")) << xml;
}

TEST_P(ModuleFile, WindowsDllImportsOnlySystemLibraries) {
    if (info_.format != modreader::ModuleFormat::Pe) GTEST_SKIP() << "not a DLL";
    // Windows' own DLLs; a C++ runtime DLL here means it was not linked statically.
    const std::vector<std::string> system = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "advapi32.dll",
                                             "user32.dll",   "ucrtbase.dll"};
    // Without this, an empty import list would pass the loop below unchecked.
    EXPECT_FALSE(info_.imports.empty());
    for (std::string dll : info_.imports) {
        // Windows ignores case in DLL names, so a lowered copy is compared. The unsigned char
        // parameter keeps negative values away from tolower.
        std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        const bool allowed = std::find(system.begin(), system.end(), dll) != system.end() ||
                             dll.rfind("api-ms-win-", 0) == 0;
        EXPECT_TRUE(allowed) << "imports " << dll;
    }
}

TEST_P(ModuleFile, WindowsDllIsStrippedOfSymbolsAndBuildPaths) {
    if (info_.format != modreader::ModuleFormat::Pe) GTEST_SKIP() << "not a DLL";
    EXPECT_FALSE(info_.hasSymbolTable);
    for (const std::string& s : info_.sections) EXPECT_NE(s.rfind(".debug", 0), 0u) << s;
    // A PE section header has room for eight name bytes; a longer name can be stored as a slash
    // and a string table offset, which the .debug test above would not recognise.
    for (const std::string& s : info_.sections) EXPECT_NE(s.rfind("/", 0), 0u) << "long section name " << s;
    // Opened in binary mode so that the bytes searched are those on disk, without line ending
    // translation.
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string bytes = all.str();
    // The source tree, this build's tree and the tree the DLL was built in (the
    // folder above its bin/), and the usual roots of a build machine's paths.
    const std::filesystem::path dllTree = std::filesystem::absolute(path_).parent_path().parent_path();
    // For a DLL at /x/tree/bin/name.dll the third folder is /x/tree. The path is made absolute
    // first, since a relative one could lose its parents and leave an empty text, which is found
    // in any file.
    for (const std::string& dir : {std::string(VRESK_SOURCE_DIR), std::string(VRESK_BINARY_DIR), dllTree.string()})
        EXPECT_EQ(bytes.find(dir), std::string::npos) << "the DLL names " << dir;
    for (const char* root : {"/home/", "/root/", "/tmp/", "/usr/", "/build/", "/work/", ":\\Users\\", ":\\msys"})
        EXPECT_EQ(bytes.find(root), std::string::npos) << "the DLL holds a path under " << root;
}

// Runs each test of the fixture for both modules. The generator ends the test names in Built or
// Windows instead of an index.
INSTANTIATE_TEST_SUITE_P(, ModuleFile, ::testing::Values(Which::Built, Which::Windows),
                         [](const auto& p) { return p.param == Which::Built ? "Built" : "Windows"; });

} // namespace
