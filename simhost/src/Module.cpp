/*
 * Loads an effect module and refuses it with a ModuleError unless its registration is sound.
 * Module::load checks the file, takes the identity from its property list when the reader is built
 * in, and only then opens the library and calls its registration entry. That entry calls back into
 * registerEffect, which copies what it is told into a RegistrationSink on the caller's stack. load
 * judges the sink, compares it with the property list and resolves the main entry. registerAgain
 * repeats only the registration call, with an answer of the caller's choosing.
 */
#include "simhost/Module.h"

#include "DynamicLibrary.h"

#include <cstring>
#include <filesystem>
#include <sstream>

#if defined(SIMHOST_HAVE_MODREADER)
#include "modreader/ModuleReader.h"
#endif

namespace simhost {

// Holds the opened library behind the shared pointer library_. Both entry pointers of a Module
// come from this library's symbols, so they must not be used after it is gone.
struct Module::Library {
    std::unique_ptr<detail::DynamicLibrary> lib;
};

namespace {

// What one registration call saw; hostPtr points here.
struct RegistrationSink {
    // What registerEffect returns to the module; a nonzero value plays a host that refuses the
    // registration.
    KxErr answer = 0;
    // Counted so that load can tell a module that never registered from one that did so twice;
    // seen keeps the values of the latest call.
    int32_t calls = 0;
    Registration seen;
    // Set by the first null text and not cleared by later good ones.
    bool nullText = false;
};

// A std::string cannot be built from a null pointer, so null becomes an empty text plus the flag.
// That keeps it distinct from a text that really is empty.
std::string textOf(const char* s, bool& wasNull) {
    if (!s) {
        wasNull = true;
        return {};
    }
    return s;
}

KxErr registerEffect(void* hostPtr, const char* displayName, const char* matchName,
                     const char* category, const char* entryName, int32_t kind,
                     int32_t versionA, int32_t versionB, int32_t registerFlags,
                     const char* supportUrl) {
    // The effect gets back the pointer it was given; anything else is a foreign call.
    if (!hostPtr) return ErrInternal;
    auto* sink = static_cast<RegistrationSink*>(hostPtr);
    // Copying the texts can throw, and an exception must not travel back through the module's own
    // frames, so it becomes an error code. The call is counted first and therefore shows even when
    // a copy fails.
    try {
        ++sink->calls;
        Registration& r = sink->seen;
        r.displayName = textOf(displayName, sink->nullText);
        r.matchName = textOf(matchName, sink->nullText);
        r.category = textOf(category, sink->nullText);
        r.entryName = textOf(entryName, sink->nullText);
        r.kind = kind;
        r.versionA = versionA;
        r.versionB = versionB;
        r.registerFlags = registerFlags;
        r.supportUrl = textOf(supportUrl, sink->nullText);
    } catch (...) {
        return ErrOutOfMemory;
    }
    return sink->answer;
}

// Passes the sink's address as the host pointer, so the sink must live until the entry returns. An
// exception from the module ends here: its text goes to escaped and the result is ErrInternal,
// which is why callers need escaped to tell it from a returned code.
KxErr callRegistration(RegistrationEntryFn entry, const LoadOptions& options,
                       RegistrationSink& sink, std::string& escaped) {
    try {
        return entry(&sink, &registerEffect, options.hostApiMajor, options.hostApiMinor);
    } catch (const std::exception& e) {
        escaped = e.what();
    } catch (...) {
        escaped = "an exception";
    }
    return ErrInternal;
}

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw ModuleError(path + ": " + what);
}

std::string inQuotes(const std::string& s) { return '"' + s + '"'; }

std::string kindText(uint32_t kind) {
#if defined(SIMHOST_HAVE_MODREADER)
    return modreader::fourCCText(kind);
#else
    return std::to_string(kind);
#endif
}

} // namespace

// Works on a local Module and returns it only after the last check, so a failure at any step
// leaves the caller with an exception and no half-loaded object.
Module Module::load(const std::string& path, const LoadOptions& options) {
    Module m;
    m.path_ = path;
    // What the file is, from its first bytes, before any reading in depth.
    if (const std::string problem = detail::loadProblem(path); !problem.empty()) fail(path, problem);
    std::error_code ec;
    // With the error_code overload a failed status query gives false instead of a filesystem
    // exception, so it is reported through fail as well.
    if (!std::filesystem::is_regular_file(path, ec)) fail(path, "is not a regular file");

#if defined(SIMHOST_HAVE_MODREADER)
    // The host takes the identity from the file before running any of its code.
    try {
        const modreader::ModuleInfo info = modreader::readModule(path);
        if (info.pipl.empty()) fail(path, "the module carries no property list");
        const modreader::PiplIdentity id =
            modreader::decodeIdentity(modreader::parsePropertyList(info.pipl));
        m.pipl_ = PropertyListIdentity{id.displayName, id.matchName,     id.category,
                                       id.entryPoint,  id.supportUrl,    id.kind,
                                       id.versionA,    id.versionB,      id.effectVersion,
                                       id.capabilityFlags, id.capabilityFlags2};
    } catch (const modreader::ModuleError& e) {
        // The path is put in front only when the reader's message lacks it, so it does not appear
        // twice.
        const std::string what = e.what();
        throw ModuleError(what.find(path) == std::string::npos ? path + ": " + what : what);
    }
#endif

    std::string error;
    auto lib = detail::DynamicLibrary::open(path, error);
    if (!lib) fail(path, "cannot be loaded: " + error);
    m.library_ = std::make_shared<Library>(Library{std::move(lib)});

    m.registrationEntry_ = reinterpret_cast<RegistrationEntryFn>(
        m.library_->lib->symbol(KX_REGISTRATION_ENTRY_NAME));
    if (!m.registrationEntry_) fail(path, "does not export " KX_REGISTRATION_ENTRY_NAME);

    RegistrationSink sink;
    sink.answer = options.registerAnswer;
    std::string escaped;
    const KxErr code = callRegistration(m.registrationEntry_, options, sink, escaped);
    // Tested before the code, because an escaped exception also yields ErrInternal and would
    // otherwise be reported as a value the entry returned.
    if (!escaped.empty())
        fail(path, KX_REGISTRATION_ENTRY_NAME " let " + escaped + " escape into the host");
    if (sink.calls != 1)
        fail(path, KX_REGISTRATION_ENTRY_NAME " called registerEffect " +
                       std::to_string(sink.calls) + " times instead of once");
    if (code != 0) {
        // Separates a refusal passed on from a failure of the module's own: with registerAnswer 5,
        // a returned 5 gets the first message and a returned 7 the second.
        if (code == options.registerAnswer)
            fail(path, "registration failed: registerEffect answered " + std::to_string(code) +
                           " and " KX_REGISTRATION_ENTRY_NAME " returned it");
        fail(path, KX_REGISTRATION_ENTRY_NAME " returned " + std::to_string(code));
    }
    if (sink.nullText) fail(path, "registration passed a null text");
    m.registration_ = sink.seen;

    // Without the reader the registered name is the only source for the main entry.
    std::string entry = m.registration_.entryName;
#if defined(SIMHOST_HAVE_MODREADER)
    // Gathers every disagreement first, so that one message names them all.
    std::ostringstream problems;
    const PropertyListIdentity& p = m.pipl_;
    for (const IdentityField& f : compareIdentity(m.registration_, p))
        // A support address that differs is shown, not refused: it names no code.
        if (!f.agree && std::strcmp(f.item, "support URL") != 0)
            problems << "; " << f.item << ": registered " << inQuotes(f.registered) << ", property list "
                     << inQuotes(f.listed);
    if (!problems.str().empty())
        fail(path, "registration disagrees with the property list" + problems.str());
    // The entry is the one the property list names.
    entry = p.entryPoint;
#endif

    m.mainEntry_ = reinterpret_cast<MainEntryFn>(m.library_->lib->symbol(entry.c_str()));
    if (!m.mainEntry_) fail(path, "does not export its entry " + inQuotes(entry));
    return m;
}

// Gives one row per item, with both texts for display and the verdict. load recognises the support
// URL row by its item text, so the two spellings must change together.
std::vector<IdentityField> compareIdentity(const Registration& r, const PropertyListIdentity& l) {
    const auto pair = [](int64_t a, int64_t b) { return std::to_string(a) + ", " + std::to_string(b); };
    // Agreement is judged on the values: two kinds can share a text ("????").
    return {
        {"display name", r.displayName, l.displayName, r.displayName == l.displayName},
        {"match name", r.matchName, l.matchName, r.matchName == l.matchName},
        {"category", r.category, l.category, r.category == l.category},
        {"entry point", r.entryName, l.entryPoint, r.entryName == l.entryPoint},
        {"kind", kindText(uint32_t(r.kind)), kindText(l.kind), uint32_t(r.kind) == l.kind},
        {"number pair", pair(r.versionA, r.versionB), pair(l.versionA, l.versionB),
         r.versionA == l.versionA && r.versionB == l.versionB},
        {"support URL", r.supportUrl, l.supportUrl, r.supportUrl == l.supportUrl},
    };
}

const std::string& Module::path() const noexcept { return path_; }
const Registration& Module::registration() const noexcept { return registration_; }
// Stays default-constructed in a build without the module reader, since load then has nothing to
// fill it from.
const PropertyListIdentity& Module::propertyList() const noexcept { return pipl_; }
MainEntryFn Module::mainEntry() const noexcept { return mainEntry_; }
RegistrationEntryFn Module::registrationEntry() const noexcept { return registrationEntry_; }

// Uses a fresh sink, so the registration kept by load is untouched. The API numbers are the
// LoadOptions defaults, whatever load was given. Either output pointer may be null. An exception
// shows only as ErrInternal, because its text is dropped.
KxErr Module::registerAgain(KxErr answer, Registration* seen, int32_t* calls) const {
    RegistrationSink sink;
    sink.answer = answer;
    std::string escaped;
    LoadOptions options;
    const KxErr code = callRegistration(registrationEntry_, options, sink, escaped);
    if (seen) *seen = sink.seen;
    if (calls) *calls = sink.calls;
    return code;
}

} // namespace simhost
