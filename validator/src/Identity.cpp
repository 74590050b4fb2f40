// Level 1: the module loads, and what it says about itself in its property list,
// its registration, the about text, global setup and its parameter definitions
// is sane and agrees.
#include "Checks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <iterator>
#include <set>

namespace validator::detail {

namespace {

constexpr uint32_t EffectKind = 0x65464B54; // eFKT

// Capability bits the host decides by.
constexpr uint32_t CapDeepColor = 1u << 25;
// Bit 10 is 0x400 and bit 12 below is 0x1000, so a second flags word of 0x08001400 announces both
// smart render and float colour.
constexpr uint32_t Cap2SmartRender = 1u << 10;
constexpr uint32_t Cap2FloatColor = 1u << 12;

// Bits the host has set before global setup, which the effect must keep.
constexpr uint32_t HostFlags = 1u << 0;
constexpr uint32_t HostFlags2 = 1u << 30;

// Eight digits with leading zeros: 0x400 prints as 0x00000400. With the prefix and terminator that
// is 11 characters, within the buffer.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// A HostOutput filled with a pattern, so that any field a command writes that it
// should not shows.
HostOutput sentinelOutput() {
    HostOutput o;
    // The pattern has to go in first, since it covers the whole record; the flags and the empty
    // text are then set on top of it.
    std::memset(&o, 0x5A, sizeof o);
    o.capabilityFlags = HostFlags;
    o.capabilityFlags2 = HostFlags2;
    // Just the first byte is cleared. The rest of the field keeps the pattern, which has no zero
    // byte, so a text written without its terminator is not ended by chance.
    o.messageText[0] = 0;
    return o;
}

// Taking the array by reference fixes its size in the type, and the search stops at that size.
// Call this before treating the field as a C string.
bool terminated(const char (&text)[MessageTextSize]) {
    return std::memchr(text, 0, MessageTextSize) != nullptr;
}

// Registers the module twice more, once accepted and once refused. The accepted round is compared
// with the registration kept from loading, so the module must give the same identity each time.
void checkRegistration(Session& s, Probe& p) {
    const simhost::Module& m = *s.module;
    const simhost::Registration& first = m.registration();
    simhost::Registration seen;
    int32_t calls = 0;
    KxErr code = m.registerAgain(0, &seen, &calls);
    p.expect(code == 0, "registering again returned " + std::to_string(code));
    p.expect(calls == 1, "registerEffect was called " + std::to_string(calls) + " times, not once");
    p.expect(seen.displayName == first.displayName && seen.matchName == first.matchName &&
                 seen.category == first.category && seen.entryName == first.entryName &&
                 seen.kind == first.kind && seen.supportUrl == first.supportUrl,
             "a second registration differs from the first");
    // A host that refuses the registration must hear its own code back.
    constexpr KxErr Refusal = 7001;
    // Reset so that the count covers the refused round alone. A module that tries again after the
    // refusal shows up as a count above 1.
    calls = 0;
    code = m.registerAgain(Refusal, nullptr, &calls);
    p.expect(code == Refusal, "a refused registration returned " + std::to_string(code) +
                                  " instead of the host's code " + std::to_string(Refusal));
    p.expect(calls == 1, "after a refusal registerEffect was called " + std::to_string(calls) +
                             " times, not once");
    p.note = '"' + first.displayName + "\" registers as " + first.category + ", entry " +
             first.entryName;
}

void checkPropertyList(Session& s, Probe& p) {
    const simhost::PropertyListIdentity& l = s.module->propertyList();
    const simhost::Registration& r = s.module->registration();
    // Empty fields are reported on their own, because a registration and a list that are both
    // empty would agree in the comparison below.
    p.expect(!l.displayName.empty(), "the property list has no name");
    p.expect(!l.matchName.empty(), "the property list has no match name");
    p.expect(!l.category.empty(), "the property list has no category");
    p.expect(l.kind == EffectKind, "kind " + hex(l.kind) + " is not an effect's (eFKT)");
    p.expect(l.effectVersion != 0, "the version word is 0");
    // The module loader compares these too (all but the support address); stated
    // here so the report names them.
    for (const simhost::IdentityField& f : simhost::compareIdentity(r, l))
        p.expect(f.agree, std::string("registered ") + f.item + " \"" + f.registered +
                              "\" differs from the property list's \"" + f.listed + '"');
    p.note = "version " + hex(l.effectVersion) + ", flags " + hex(l.capabilityFlags) + ' ' +
             hex(l.capabilityFlags2);
}

void checkGlobalSetup(Session& s, Probe& p) {
    const simhost::PropertyListIdentity& l = s.module->propertyList();
    // The second round starts from a fresh record and must give the same result, which catches a
    // setup that works once or lets state from the first call leak into the next.
    for (int round = 0; round < 2; ++round) {
        auto cmd = s.host->prepare(CmdGlobalSetup);
        cmd->output = sentinelOutput();
        // Taken after the pattern is in place and before the command runs; the last check of the
        // round compares the untouched fields with it.
        const HostOutput before = cmd->output;
        const simhost::CommandOutcome o = s.host->run(*cmd);
        ++p.commands;
        s.expectOutcome(o, 0, p, "global setup");
        const HostOutput& after = cmd->output;
        p.expect(after.effectVersion == l.effectVersion,
                 "global setup reports version " + hex(after.effectVersion) +
                     ", the property list " + hex(l.effectVersion));
        p.expect(after.capabilityFlags == (HostFlags | l.capabilityFlags),
                 "capability flags " + hex(after.capabilityFlags) + " after global setup; expected " +
                     hex(HostFlags | l.capabilityFlags) +
                     " (the host's bits kept, the property list's added)");
        // With 0x08001400 in the property list and the host's bit 30 set beforehand, the word must
        // come back as 0x48001400. Losing the host's bit or adding an unlisted one both fail.
        p.expect(after.capabilityFlags2 == (HostFlags2 | l.capabilityFlags2),
                 "second capability flags " + hex(after.capabilityFlags2) +
                     " after global setup; expected " + hex(HostFlags2 | l.capabilityFlags2));
        // The whole text field is compared, not just the string in it, so bytes written behind the
        // terminator are noticed too.
        p.expect(after.paramCount == before.paramCount &&
                     std::memcmp(after.messageText, before.messageText, MessageTextSize) == 0,
                 "global setup wrote fields other than the version and flags");
    }
}

void checkAbout(Session& s, Probe& p) {
    const std::string name = s.module->propertyList().displayName;
    // Empty on entry, a short text, and one that fills the field.
    const std::string entries[] = {"", "Host note.", std::string(MessageTextSize - 1, 'm')};
    std::string shown;
    for (const std::string& entry : entries) {
        auto cmd = s.host->prepare(CmdAbout);
        cmd->output = sentinelOutput();
        // The extra byte is the terminator. Behind a short entry the field still holds the pattern
        // from sentinelOutput().
        std::memcpy(cmd->output.messageText, entry.c_str(), entry.size() + 1);
        const HostOutput before = cmd->output;
        const simhost::CommandOutcome o = s.host->run(*cmd);
        ++p.commands;
        const std::string label = "about with " + std::to_string(entry.size()) + " characters on entry";
        s.expectOutcome(o, 0, p, label);
        const HostOutput& after = cmd->output;
        // The next line reads up to a zero byte, so an unterminated text must skip the rest of
        // this round or the read would run past the field.
        if (!p.expect(terminated(after.messageText), label + ": the text is not terminated within " +
                                                         std::to_string(MessageTextSize) + " bytes"))
            continue;
        const std::string text = after.messageText;
        p.expect(!text.empty(), label + ": the text is empty");
        p.expect(text.find(name) != std::string::npos,
                 label + ": the text does not name the effect (\"" + name + "\")");
        p.expect(after.effectVersion == before.effectVersion && after.paramCount == before.paramCount &&
                     after.capabilityFlags == before.capabilityFlags &&
                     after.capabilityFlags2 == before.capabilityFlags2,
                 label + ": about wrote fields other than the message text");
        // The report's length comes from the round with no entry text, so characters the host put
        // there cannot be counted as the module's.
        if (entry.empty()) shown = text;
    }
    p.note = std::to_string(shown.size()) + " characters";
}

// Returns the first problem found in a definition, or an empty string when it is sound. The
// terminator is checked before the name is read, since every later message is built from that
// name.
std::string paramProblem(const ParamRecord& d) {
    if (std::memchr(d.paramName, 0, ParamNameSize) == nullptr) return "name not terminated";
    const std::string name = d.paramName;
    if (name.empty()) return "empty name";
    switch (d.paramType) {
    case ParamTypeFixedSlider: {
        const FixedSliderParam& sl = d.data.slider;
        if (sl.validMin > sl.validMax) return name + ": valid range is reversed";
        if (sl.sliderMin > sl.sliderMax) return name + ": slider range is reversed";
        // Both ranges are known to be in order by now, so comparing the ends is enough. With a
        // valid range of 0 to 100, a slider of 10 to 120 is rejected.
        if (sl.sliderMin < sl.validMin || sl.sliderMax > sl.validMax)
            return name + ": slider range lies outside the valid range";
        // The default is held to the valid range, not to the slider's: with valid 0 to 1000 and
        // slider 0 to 100, a default of 500 passes.
        if (sl.defaultValue < sl.validMin || sl.defaultValue > sl.validMax)
            return name + ": default lies outside the valid range";
        if (sl.sliderValue != sl.defaultValue) return name + ": value differs from the default";
        return {};
    }
    case ParamTypePoint: {
        const PointParam& pt = d.data.point;
        if (pt.xValue != pt.xDefault || pt.yValue != pt.yDefault)
            return name + ": value differs from the default";
        return {};
    }
    // Fixed sliders and points are the kinds accepted here. A module that adds another kind of
    // control fails until a case for it is written above.
    default: return name + ": type " + std::to_string(d.paramType) + " is not a control";
    }
}

// The definitions as handed over, seen through the host's own addParam; parameter
// setup runs on the thread that sends it.
thread_local std::vector<ParamRecord>* tlsAdded = nullptr;
// The addParam callback has no argument for a caller's own data, so the recorder finds its vector
// and the host's function through these two. Both must be set on the sending thread before the
// command runs.
thread_local KxErr (*tlsAddParam)(KxEffectRef, int32_t, const ParamRecord*) = nullptr;

// Forwards to the host first and records a copy only if the host accepted it, so the list matches
// what the host took. The host's code goes back to the effect unchanged.
KxErr recordingAddParam(KxEffectRef ref, int32_t index, const ParamRecord* param) {
    const KxErr code = tlsAddParam(ref, index, param);
    if (code == 0 && param && tlsAdded) tlsAdded->push_back(*param);
    return code;
}

void checkParameters(Session& s, Probe& p) {
    auto cmd = s.host->prepare(CmdParamsSetup);
    cmd->output = sentinelOutput();
    const HostOutput before = cmd->output;
    std::vector<ParamRecord> added;
    tlsAdded = &added;
    // The host's function must be saved before the next line replaces it; the other way round the
    // recorder would call itself without end.
    tlsAddParam = cmd->input.callbacks.addParam;
    cmd->input.callbacks.addParam = &recordingAddParam;
    const simhost::CommandOutcome o = s.host->run(*cmd);
    // The vector is a local of this check, so the pointer is cleared before it can outlive it.
    tlsAdded = nullptr;
    ++p.commands;
    s.expectOutcome(o, 0, p, "parameter setup");
    const HostOutput& after = cmd->output;
    // The layer is counted but not added by the effect, hence the 1: three definitions must be
    // reported as 4 parameters.
    p.expect(after.paramCount == int32_t(added.size()) + 1,
             "parameter setup reports " + std::to_string(after.paramCount) + " parameters for " +
                 std::to_string(added.size()) + " definitions and the layer");
    p.expect(after.effectVersion == before.effectVersion &&
                 after.capabilityFlags == before.capabilityFlags &&
                 after.capabilityFlags2 == before.capabilityFlags2 &&
                 std::memcmp(after.messageText, before.messageText, MessageTextSize) == 0,
             "parameter setup wrote fields other than the parameter count");
    std::set<std::string> names;
    std::set<int32_t> ids;
    for (const ParamRecord& d : added) {
        const std::string problem = paramProblem(d);
        // A definition with a problem is left out of the duplicate checks, as its name may be
        // empty or lack a terminator.
        if (!p.expect(problem.empty(), "definition: " + problem)) continue;
        // insert() reports false when the value is already in the set, so the second of two equal
        // names or ids is the one that fails.
        p.expect(names.insert(d.paramName).second, std::string("two parameters named ") + d.paramName);
        p.expect(ids.insert(d.paramId).second, "two parameters with id " + std::to_string(d.paramId));
    }
    // The definitions a second setup gives are the same as the first's.
    const auto& kept = s.host->definitions();
    // The host's definitions date from the setup run when it was created, before this one. Sizes
    // are compared first because std::equal reads as many records from the second list as the
    // first one has.
    p.expect(kept.size() == added.size() &&
                 std::equal(kept.begin(), kept.end(), added.begin(),
                            [](const ParamRecord& a, const ParamRecord& b) {
                                // Whole records are compared byte for byte, so a difference in a
                                // field paramProblem() does not look at counts as well.
                                return std::memcmp(&a, &b, sizeof a) == 0;
                            }),
             "a second parameter setup gave other definitions than the first");
    std::string list;
    for (const ParamRecord& d : added) list += (list.empty() ? "" : ", ") + std::string(d.paramName);
    p.note = std::to_string(added.size()) + " controls: " + list;
}

void checkIgnoredCommands(Session& s, Probe& p) {
    // The negative and extreme values show up a module that uses the command number as an index
    // without checking its range.
    const int32_t commands[] = {2, 3, 5, 12, 22, 25, -1, 1000, INT32_MIN, INT32_MAX};
    for (const int32_t c : commands) {
        auto cmd = s.host->prepare(c);
        cmd->output = sentinelOutput();
        const HostOutput before = cmd->output;
        simhost::CallLog log;
        cmd->log = &log;
        // Neither pointer has a meaning for a command the effect does not know, so one that
        // follows them anyway meets null.
        cmd->outputWorld = nullptr;
        cmd->extra = nullptr;
        const simhost::CommandOutcome o = s.host->run(*cmd);
        ++p.commands;
        const std::string label = "command " + std::to_string(c);
        s.expectOutcome(o, 0, p, label);
        // The log also holds the entry call itself. If that is its one record, both sides are 1; a
        // single call back to the host makes it 2 against 1.
        p.expect(log.size() == log.count("MainEntry"),
                 label + ": the effect called the host for a command it does not handle");
        p.expect(std::memcmp(&before, &cmd->output, sizeof before) == 0,
                 label + ": the effect wrote its output record");
    }
    p.note = std::to_string(std::size(commands)) + " commands";
}

} // namespace

// Fills the session in a fixed order: module, then capabilities from its property list, then host.
// A failure of the module ends the check early and leaves the later parts unset.
CheckDef loadCheck() {
    return {1, "load", [](Session& s, Probe& p) {
                try {
                    s.module = simhost::Module::load(s.options.modulePath);
                } catch (const std::exception& e) {
                    p.fail(e.what());
                    return;
                }
                const simhost::PropertyListIdentity& l = s.module->propertyList();
                // The lists of later checks are built from these capabilities, one set per depth,
                // so they can be made only after this check has run.
                s.caps.deep = (l.capabilityFlags & CapDeepColor) != 0;
                s.caps.floats = (l.capabilityFlags2 & Cap2FloatColor) != 0;
                s.caps.smart = (l.capabilityFlags2 & Cap2SmartRender) != 0;
                try {
                    // The host's own lifecycle: global setup, then parameter setup.
                    s.host = s.newHost(s.options.threads);
                    // Reached only when newHost() returns, so the two setup commands are not
                    // counted if it throws.
                    p.commands += 2;
                } catch (const std::bad_alloc&) {
                    // Both of these types derive from std::exception, so they must be caught
                    // before the general handler, which would blame the module for a lack of
                    // memory or threads.
                    throw; // the host's machine, not the module: no finding
                } catch (const std::system_error&) {
                    throw;
                } catch (const std::exception& e) {
                    p.fail(e.what());
                    return;
                }
                std::string depths;
                for (Depth d : s.caps.depths()) depths += (depths.empty() ? "" : ", ") + depthText(d);
                p.note = '"' + l.displayName + "\": " + depths + (s.caps.smart ? "; smart render" : "");
            }};
}

// These bodies use the session's module and host without testing for null, so they must run after
// a load that passed. The names are what the option for running selected checks and
// Summary::find() match against.
std::vector<CheckDef> identityChecks() {
    return {
        {1, "registration", checkRegistration},
        {1, "property list", checkPropertyList},
        {1, "global setup", checkGlobalSetup},
        {1, "about", checkAbout},
        {1, "parameter setup", checkParameters},
        {1, "ignored commands", checkIgnoredCommands},
    };
}

} // namespace validator::detail
