// Loads the DLL with LoadLibrary and drives it as the host does: registration,
// about and global setup through the exports, the property list through the
// Windows resource functions.
#include <windows.h>

#include "kestrix/KestrixHost.h"
#include "modreader/ModuleReader.h"

#include "ExpectedIdentity.h"
#include "ExpectedPropertyList.h"
#include "TestFormatText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The host finds the module beside itself, as the test finds it beside the test.
std::wstring modulePath() {
    // Windows paths can run to 32767 characters, so this size leaves room for the longest one and
    // its terminator; a MAX_PATH buffer would cut deep build directories short.
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    std::wstring self(buffer.data(), n);
    return self.substr(0, self.find_last_of(L"\\/") + 1) + VRESK_MODULE_NAME;
}

// What the module handed to the registration callback. The strings are copies, so a test can read
// them after the module's call has returned.
struct Registered {
    int calls = 0;
    void* host = nullptr;
    std::string displayName, matchName, category, entryName, supportUrl;
    int32_t kind = 0, versionA = 0, versionB = 0, flags = 0;
};

// The module passes the host pointer through untouched, and registered() puts its Registered
// there; that is how this plain function reaches the record. Its 0 tells the module that the
// registration was accepted.
KxErr recordRegistration(void* host, const char* displayName, const char* matchName, const char* category,
                         const char* entryName, int32_t kind, int32_t versionA, int32_t versionB, int32_t flags,
                         const char* supportUrl) {
    auto* r = static_cast<Registered*>(host);
    ++r->calls;
    r->host = host;
    r->displayName = displayName;
    r->matchName = matchName;
    r->category = category;
    r->entryName = entryName;
    r->kind = kind;
    r->versionA = versionA;
    r->versionB = versionB;
    r->flags = flags;
    r->supportUrl = supportUrl;
    return 0;
}

// The DLL is loaded once for the suite, while the two entry points are looked up again for each
// test, as GoogleTest builds a new fixture object every time.
class LoadedDll : public ::testing::Test {
protected:
    static void SetUpTestSuite() { module_ = LoadLibraryW(modulePath().c_str()); }
    static void TearDownTestSuite() {
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests call both entry
    // points without checking them for null.
    void SetUp() override {
        ASSERT_NE(module_, nullptr) << "LoadLibrary failed with error " << GetLastError();
        // GetProcAddress returns a generic function pointer. The step through void* avoids the
        // warning some compilers give for a cast between unlike function types.
        mainEntry_ = reinterpret_cast<MainEntryFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, KX_MAIN_ENTRY_NAME)));
        registration_ = reinterpret_cast<RegistrationEntryFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, KX_REGISTRATION_ENTRY_NAME)));
        ASSERT_NE(mainEntry_, nullptr);
        ASSERT_NE(registration_, nullptr);
    }

    // Registers afresh on every call. EXPECT is used because ASSERT needs a function returning
    // void; after a failure the caller still gets the record, perhaps with its defaults.
    Registered registered() const {
        Registered r;
        EXPECT_EQ(registration_(&r, &recordRegistration, 1, 0), 0);
        EXPECT_EQ(r.calls, 1);
        return r;
    }

    // Returns a copy of the resource's bytes, or an empty vector when it is not found.
    // LoadResource and LockResource hand out memory of the loaded module itself, so there is
    // nothing to free here.
    std::vector<uint8_t> resource(const wchar_t* type, const wchar_t* name, WORD language) const {
        HRSRC found = FindResourceExW(module_, type, name, language);
        if (!found) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        const auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
        const DWORD size = SizeofResource(module_, found);
        if (!bytes) return {};
        return {bytes, bytes + size};
    }

    // Static because SetUpTestSuite runs before any fixture object exists.
    static inline HMODULE module_ = nullptr;
    MainEntryFn mainEntry_ = nullptr;
    RegistrationEntryFn registration_ = nullptr;
};

const WORD englishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

TEST_F(LoadedDll, RegistersItsIdentity) {
    const Registered r = registered();
    expected::vreskRegistration(r);
    EXPECT_EQ(r.flags, 8);
    EXPECT_FALSE(r.supportUrl.empty());
}

TEST_F(LoadedDll, AnswersAboutAndGlobalSetup) {
    UtilityTable utils{};
    utils.formatText = &testhost::formatText;
    HostInput in{};
    in.utils = &utils;
    HostOutput out{};
    EXPECT_EQ(mainEntry_(CmdAbout, &in, &out, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(out.messageText), "Halvorn 1.8.9\rQN Vresk, v1.10  (Win x64)\r"
                                            "Copyright 2026 Vresk developers.\r\r"
                                            "Vresks layer from point to point.");

    // Bit 0 stands for a flag set before the call. It must still be there in the 0x02000041
    // expected below, so setup has to add its bits and not overwrite the word.
    out.capabilityFlags = 1;
    EXPECT_EQ(mainEntry_(CmdGlobalSetup, &in, &out, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(out.effectVersion, 0x000D0600u);
    EXPECT_EQ(out.capabilityFlags, 0x02000041u);
    EXPECT_EQ(out.capabilityFlags2, 0x08001400u);

    // Commands the module does not handle must return 0 without reading any record: every pointer
    // here is null.
    EXPECT_EQ(mainEntry_(-1, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(mainEntry_(25, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(LoadedDll, PropertyListResourceIsTheTableAndAgreesWithTheExports) {
    const std::vector<uint8_t> pipl = resource(L"PIPL", MAKEINTRESOURCEW(16000), englishUs);
    ASSERT_FALSE(pipl.empty()) << "no PIPL 16000 in language 0x0409";
    const Registered r = registered();
    // The expected bytes are built with the support address from the registration, so a list that
    // carries another address fails here too.
    EXPECT_EQ(std::string(pipl.begin(), pipl.end()), expected::list(r.supportUrl));

    const auto id = modreader::decodeIdentity(modreader::parsePropertyList(pipl));
    expected::identityAgrees(id, r);
    HostOutput out{};
    // The record starts at zero, so the flags afterwards are just those setup adds and can be
    // compared directly with the list's.
    EXPECT_EQ(mainEntry_(CmdGlobalSetup, nullptr, &out, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(id.effectVersion, out.effectVersion);
    EXPECT_EQ(id.capabilityFlags, out.capabilityFlags);
    EXPECT_EQ(id.capabilityFlags2, out.capabilityFlags2);
}

TEST_F(LoadedDll, CarriesOnlyThePropertyListAndTheManifest) {
    struct Found {
        std::vector<std::wstring> types;
    } found;
    EnumResourceTypesW(
        module_,
        [](HMODULE, LPWSTR type, LONG_PTR param) -> BOOL {
            auto* f = reinterpret_cast<Found*>(param);
            // A numeric type is an id stored in the pointer itself, not a string, and reading it
            // as text would crash. Type 24 becomes "#24"; a named type such as PIPL is copied as
            // it is.
            f->types.push_back(IS_INTRESOURCE(type) ? L"#" + std::to_wstring(uintptr_t(type)) : type);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&found));
    // The comparison is by order as well as content; named types come before numeric ones in a
    // resource directory. One more type of resource in the DLL fails the test.
    EXPECT_EQ(found.types, (std::vector<std::wstring>{L"PIPL", L"#24"}));

    const std::vector<uint8_t> manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(2), englishUs);
    const std::string xml(manifest.begin(), manifest.end());
    EXPECT_NE(xml.find(R"(level="asInvoker")"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(uiAccess="false")"), std::string::npos) << xml;
}

} // namespace
