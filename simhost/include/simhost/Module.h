// An effect module opened the way the host opens one: the file is loaded as a
// dynamic library, its property list is read from the file, PluginDataEntryFunction2
// registers it, registration and property list must agree, and the entry named in
// the property list is resolved.
#pragma once

#include "kestrix/KestrixHost.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace simhost {

// Every message names the module file and what is wrong with it.
struct ModuleError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the effect handed to registerEffect.
struct Registration {
    std::string displayName;
    std::string matchName;
    std::string category;
    std::string entryName;
    int32_t kind = 0;
    int32_t versionA = 0;
    int32_t versionB = 0;
    int32_t registerFlags = 0;
    std::string supportUrl;
};

// The identity the property list states.
struct PropertyListIdentity {
    std::string displayName, matchName, category, entryPoint, supportUrl;
    uint32_t kind = 0;
    uint16_t versionA = 0, versionB = 0;
    uint32_t effectVersion = 0, capabilityFlags = 0, capabilityFlags2 = 0;
};

// One item of the identity that the registration and the property list both
// state, as text: names and texts as they are, the kind as its four characters,
// the number pair as "A, B".
struct IdentityField {
    const char* item; // "display name", "match name", "category", "entry point", "kind",
                      // "number pair", "support URL"
    std::string registered, listed;
    bool agree = false;
};

// The registration against the property list, item by item in that order: the
// one comparison the loader, the validator and `vresk info` make.
std::vector<IdentityField> compareIdentity(const Registration& r, const PropertyListIdentity& l);

struct LoadOptions {
    // What registerEffect answers; a non-zero answer makes the load fail, naming it.
    KxErr registerAnswer = 0;
    int32_t hostApiMajor = 13;
    int32_t hostApiMinor = 28;
};

class Module {
public:
    // Throws ModuleError: missing or unloadable file, no or malformed property
    // list, missing export, failed or repeated registration, or a registration
    // that disagrees with the property list.
    static Module load(const std::string& path, const LoadOptions& options = {});

    const std::string& path() const noexcept;
    const Registration& registration() const noexcept;
    const PropertyListIdentity& propertyList() const noexcept;

    MainEntryFn mainEntry() const noexcept;
    RegistrationEntryFn registrationEntry() const noexcept;

    // Calls PluginDataEntryFunction2 once more with a callback that answers
    // `answer`; returns what the export returned and, when `seen` is given, what
    // the effect registered.
    KxErr registerAgain(KxErr answer, Registration* seen = nullptr, int32_t* calls = nullptr) const;

    struct Library;

private:
    std::shared_ptr<Library> library_;
    std::string path_;
    Registration registration_;
    PropertyListIdentity pipl_;
    MainEntryFn mainEntry_ = nullptr;
    RegistrationEntryFn registrationEntry_ = nullptr;
};

} // namespace simhost
