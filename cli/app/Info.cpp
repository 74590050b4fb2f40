// vresk info: what a module tells a host about itself, read the way a host
// reads it: the property list from the file, registration and the about,
// global-setup and parameter-setup commands through the simulated host.
#include "app/Commands.h"
#include "app/Json.h"
#include "app/Values.h"

#include <modreader/ModuleReader.h>
#include <simhost/Host.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

namespace vresk {

namespace {

// The parser writes into these fields through references taken in addInfoCommand, and runInfo only
// reads them. An empty module stands for the default path.
struct InfoArgs {
    std::string module;
    bool json = false;
};

// One named bit of one of the two capability words. Bits are counted from the least significant,
// and the same bit number means different things in the two words, so a lookup must match both
// word and bit.
struct Flag {
    int word; // 1 or 2
    int bit;
    const char* meaning;
};

// What each capability bit announces to the host.
constexpr Flag KnownFlags[] = {
    {1, 6, "renders only the output's extent rectangle"},
    {1, 25, "renders 16 bits per channel"},
    {2, 10, "answers smart pre-render and smart render"},
    {2, 12, "renders 32-bit float per channel"},
    {2, 27, "set for the host (bit 27)"},
};

// Lists the set bits in ascending order and keeps those without an entry in KnownFlags as
// "unknown". For word 1, 0x02000040 gives bits 6 and 25 with their meanings; the same value as
// word 2 gives both bits as unknown.
std::vector<std::pair<int, std::string>> decodeFlags(int word, uint32_t value) {
    std::vector<std::pair<int, std::string>> out;
    for (int bit = 0; bit < 32; ++bit) {
        // The shift binds tighter than the mask, so this tests (value >> bit) & 1.
        if (!(value >> bit & 1u)) continue;
        std::string meaning = "unknown";
        for (const Flag& f : KnownFlags)
            if (f.word == word && f.bit == bit) meaning = f.meaning;
        out.emplace_back(bit, meaning);
    }
    return out;
}

// The three fields as decodeVersion unpacks them. The word 0x00090600 gives major 1 (0x80000 >>
// 19), minor 2 (0x10000 >> 15) and stage 3 (0x600 >> 9).
struct Version {
    uint32_t major, minor, stage;
};
// Major in bits 19 and up, minor in bits 15 to 18, a stage number in bits 9 and 10.
Version decodeVersion(uint32_t word) { return {word >> 19, (word >> 15) & 0xFu, (word >> 9) & 0x3u}; }

// Pads to eight digits, so two words print alike exactly when they are equal. The identity rows
// rely on this, as they compare the printed text. The result takes ten characters and a
// terminator, which fit the buffer.
std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Converts 16.16 fixed point: 98304 becomes 1.5 and 0x8000 becomes 0.5. Dividing by a power of two
// adds no rounding error.
double fixed(KxFixed v) { return static_cast<double>(v) / 65536.0; }

// Used for the text report only; the JSON goes through json::number. %g keeps six significant
// digits and drops trailing zeros, so 100.0 prints as 100 and 0.1234567 as 0.123457.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// One identity item with the file's value beside the loaded module's. The verdict is stored, not
// derived from the two strings, because compareIdentity brings its own and a foreign module's rows
// have no second value to compare.
struct Row {
    std::string item, pipl, registration;
    bool agree;
};

// Ends a line at each CR and at each LF separately: "a\rb" gives two lines, while a CR LF pair
// gives an empty line between its neighbours.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // The rest after the last break is added even when it is empty, so the result holds at least
    // one line.
    lines.push_back(line);
    return lines;
}

// A type without a name here is shown by its number, so the report still lists the parameter.
std::string paramType(const ParamRecord& p) {
    switch (p.paramType) {
    case ParamTypePoint: return "point";
    case ParamTypeFixedSlider: return "slider";
    case ParamTypeLayer: return "layer";
    default: return "type " + std::to_string(p.paramType);
    }
}

// Gathers the facts in three steps (file, property list, loaded host), then prints them as JSON or
// text. Only an unreadable file stops it before printing. Later problems are kept as strings,
// shown in the report, and turned into a Failure or an exit code at the end, so a partly broken
// module still gets a report.
int runInfo(const InfoArgs& a) {
    const std::string path = a.module.empty() ? defaultModulePath().string() : a.module;

    modreader::ModuleInfo file;
    std::optional<modreader::PiplIdentity> pipl;
    std::string piplProblem;
    try {
        file = modreader::readModule(path);
    } catch (const std::exception& e) {
        throw Failure(e.what());
    }
    // On failure pipl stays empty and the reason is kept. The report goes on without the list, and
    // the Failure follows after printing.
    try {
        pipl = modreader::decodeIdentity(modreader::parsePropertyList(file.pipl));
    } catch (const std::exception& e) {
        piplProblem = file.pipl.empty() ? "the module has no property list" : e.what();
    }

#if defined(_WIN32)
    constexpr modreader::ModuleFormat nativeFormat = modreader::ModuleFormat::Pe;
#else
    constexpr modreader::ModuleFormat nativeFormat = modreader::ModuleFormat::Elf;
#endif
    // A module for the other platform can be read but not loaded: its file tells
    // all but what registration and the commands would say.
    const bool foreign = file.format != nativeFormat;
    // Stays null for a foreign module and when opening throws. Everything below that needs
    // registration, global setup or parameters tests it first.
    std::unique_ptr<simhost::Host> host;
    std::string hostProblem;
    std::string about;
    if (!foreign) {
        try {
            host = simhost::Host::open(path);
            about = host->about();
        } catch (const std::exception& e) {
            hostProblem = e.what();
        }
    }

    // Identity side by side.
    std::vector<Row> rows;
    // A comparison needs both sides. With either one missing, a native module gets no rows at all.
    if (pipl && host) {
        const simhost::Registration& r = host->module().registration();
        // Compares the two values as text, so both must be formatted by the same function.
        auto add = [&](const char* item, const std::string& p, const std::string& g) {
            rows.push_back({item, p, g, p == g});
        };
        for (const simhost::IdentityField& f : simhost::compareIdentity(r, host->module().propertyList()))
            rows.push_back({f.item, f.listed, f.registered, f.agree});
        // The version word and the capability flags come from the global-setup command, not from
        // registration, so compareIdentity is given no source for them and they are added here.
        const simhost::GlobalSetupInfo& g = host->globalInfo();
        add("version word", hex32(pipl->effectVersion), hex32(g.effectVersion));
        add("capability flags", hex32(pipl->capabilityFlags), hex32(g.capabilityFlags));
        add("capability flags 2", hex32(pipl->capabilityFlags2), hex32(g.capabilityFlags2));
    }
    // Only the file's side is known. The rows are marked as agreeing so that none is reported as a
    // disagreement, and the second column stays empty.
    if (pipl && foreign) {
        auto add = [&](const char* item, const std::string& p) { rows.push_back({item, p, "", true}); };
        add("display name", pipl->displayName);
        add("match name", pipl->matchName);
        add("category", pipl->category);
        add("entry point", pipl->entryPoint);
        add("kind", modreader::fourCCText(pipl->kind));
        add("number pair", std::to_string(pipl->versionA) + ", " + std::to_string(pipl->versionB));
        add("support URL", pipl->supportUrl);
        add("version word", hex32(pipl->effectVersion));
        add("capability flags", hex32(pipl->capabilityFlags));
        add("capability flags 2", hex32(pipl->capabilityFlags2));
    }
    // Starts false unless both sides exist, so an empty row list does not count as agreement. For
    // a foreign module it is false merely because nothing was loaded, which is why the output and
    // the exit code treat that case separately.
    bool agree = pipl && host;
    for (const Row& r : rows) agree = agree && r.agree;

    // What the running module reported wins over the file's property list. With neither, the words
    // are 0 and the report shows version 0.0 with no capability bits.
    const uint32_t versionWord = host ? host->globalInfo().effectVersion : (pipl ? pipl->effectVersion : 0);
    const uint32_t flags1 = host ? host->globalInfo().capabilityFlags : (pipl ? pipl->capabilityFlags : 0);
    const uint32_t flags2 = host ? host->globalInfo().capabilityFlags2 : (pipl ? pipl->capabilityFlags2 : 0);
    const Version version = decodeVersion(versionWord);
    const std::string formatName = file.format == modreader::ModuleFormat::Pe ? "PE32+ (Windows DLL)" : "ELF64";

    if (a.json) {
        json::Object out;
        out.text("module", path).text("format", formatName);
        if (pipl) {
            json::Object p;
            p.text("displayName", pipl->displayName).text("matchName", pipl->matchName)
                .text("category", pipl->category).text("entryPoint", pipl->entryPoint)
                .text("kind", modreader::fourCCText(pipl->kind))
                .integer("versionA", pipl->versionA).integer("versionB", pipl->versionB)
                .text("effectVersion", hex32(pipl->effectVersion))
                .text("capabilityFlags", hex32(pipl->capabilityFlags))
                .text("capabilityFlags2", hex32(pipl->capabilityFlags2))
                .text("supportUrl", pipl->supportUrl);
            out.raw("propertyList", p.str(-1));
        } else {
            // The null comes with its reason, so a reader of the JSON can tell a missing or
            // undecodable list from a valid one.
            out.raw("propertyList", "null").text("propertyListProblem", piplProblem);
        }
        if (host) {
            const simhost::Registration& r = host->module().registration();
            json::Object g;
            g.text("displayName", r.displayName).text("matchName", r.matchName).text("category", r.category)
                .text("entryName", r.entryName).text("kind", modreader::fourCCText(static_cast<uint32_t>(r.kind)))
                .integer("versionA", r.versionA).integer("versionB", r.versionB)
                .integer("registerFlags", r.registerFlags).text("supportUrl", r.supportUrl);
            out.raw("registration", g.str(-1));
        } else {
            out.raw("registration", "null");
            if (foreign) out.text("registrationNote", "a module for another platform is not loaded");
            else out.text("hostProblem", hostProblem);
        }
        // This has three states: true, false, or null when no comparison was possible because the
        // module belongs to another platform.
        if (foreign) out.raw("identityAgrees", "null");
        else out.flag("identityAgrees", agree);
        // Holds item names only. It can be empty while identityAgrees is false, when the property
        // list or the host is missing and there were no rows to compare.
        std::vector<std::string> disagreements;
        for (const Row& r : rows)
            if (!r.agree) disagreements.push_back(json::quote(r.item));
        out.raw("disagreements", json::array(disagreements));
        out.text("about", about);
        out.raw("version", json::Object().text("word", hex32(versionWord)).integer("major", version.major)
                               .integer("minor", version.minor).integer("stage", version.stage).str(-1));
        // The word number selects which meanings apply; the value alone would not tell the two
        // capability words apart.
        auto flagsJson = [&](int word, uint32_t value) {
            std::vector<std::string> items;
            for (const auto& [bit, meaning] : decodeFlags(word, value))
                items.push_back(json::Object().integer("bit", bit).text("meaning", meaning).str(-1));
            return json::Object().text("value", hex32(value)).raw("bits", json::array(items)).str(-1);
        };
        out.raw("capabilityFlags", flagsJson(1, flags1)).raw("capabilityFlags2", flagsJson(2, flags2));
        std::vector<std::string> params;
        if (host) {
            // Index 0 is the input layer, which the text table below writes as a row of its own,
            // so the records from definitions() are numbered from 1.
            int32_t index = 1;
            for (const ParamRecord& p : host->definitions()) {
                json::Object o;
                o.integer("index", index++).integer("id", p.paramId).text("name", p.paramName).text("type", paramType(p));
                // The type decides which member of data is read. Types other than point and slider
                // get no default or range fields.
                if (p.paramType == ParamTypePoint) {
                    o.raw("default", json::array({json::number(fixed(p.data.point.xDefault)),
                                                  json::number(fixed(p.data.point.yDefault))}));
                } else if (p.paramType == ParamTypeFixedSlider) {
                    const FixedSliderParam& s = p.data.slider;
                    o.num("default", fixed(s.defaultValue))
                        .raw("validRange", json::array({json::number(fixed(s.validMin)), json::number(fixed(s.validMax))}))
                        .raw("sliderRange", json::array({json::number(fixed(s.sliderMin)), json::number(fixed(s.sliderMax))}))
                        .integer("precision", s.precision);
                }
                params.push_back(o.str(-1));
            }
        }
        out.raw("parameters", json::array(params));
        if (host) out.integer("paramCount", host->paramCount());
        // Strings are quoted one by one because json::array takes elements that are already JSON,
        // just as numbers go through json::number first.
        auto strings = [](const std::vector<std::string>& v) {
            std::vector<std::string> q;
            for (const auto& s : v) q.push_back(json::quote(s));
            return json::array(q);
        };
        out.raw("exports", strings(file.exports)).raw("imports", strings(file.imports));
        std::vector<std::string> resources;
        for (const auto& r : file.resources)
            resources.push_back(json::Object().text("type", r.type).integer("id", r.id).text("name", r.name)
                                    .integer("language", r.language).integer("size", r.size).str(-1));
        out.raw("resources", json::array(resources));
        std::cout << out.str(0) << std::endl;
    } else {
        std::ostringstream o;
        o << "Module   " << path << "\n";
        o << "Format   " << formatName << "\n\n";
        if (!rows.empty() && foreign) {
            o << "Identity (property list; registration needs a host on the module's own platform)\n";
            for (const Row& r : rows) {
                char line[512];
                // The item column is 19 wide to fit the longest name used here, "capability flags
                // 2", at 18 characters. snprintf bounds the line to the buffer, however long the
                // module's own strings are.
                std::snprintf(line, sizeof line, "  %-19s %s\n", r.item.c_str(), r.pipl.c_str());
                o << line;
            }
            o << "\n";
        } else if (!rows.empty()) {
            o << "Identity (property list | registration and global setup)\n";
            for (const Row& r : rows) {
                char line[512];
                std::snprintf(line, sizeof line, "  %-19s %-26s %s %s\n", r.item.c_str(), r.pipl.c_str(),
                              r.agree ? "=" : "!=", r.registration.c_str());
                o << line;
            }
            o << "  " << (agree ? "The property list and registration agree." : "The property list and registration DISAGREE.") << "\n\n";
        }
        if (!piplProblem.empty()) o << "Property list: " << piplProblem << "\n\n";
        if (!hostProblem.empty()) o << "Loading as a host: " << hostProblem << "\n\n";
        if (!about.empty()) {
            o << "About\n";
            for (const std::string& line : splitLines(about)) o << "  " << line << "\n";
            o << "\n";
        }
        o << "Version  " << version.major << "." << version.minor << "  (" << hex32(versionWord)
          << ", stage " << version.stage << ")\n\n";
        o << "Capabilities\n";
        // Pairs each value with its word number so that decodeFlags looks up the right meanings.
        // The padding after "flags" keeps the two hex values in one column.
        for (const auto& [word, value] : {std::pair{1, flags1}, std::pair{2, flags2}}) {
            o << "  flags" << (word == 2 ? "2 " : "  ") << hex32(value) << "\n";
            for (const auto& [bit, meaning] : decodeFlags(word, value)) {
                char line[160];
                std::snprintf(line, sizeof line, "    bit %2d  %s\n", bit, meaning.c_str());
                o << line;
            }
        }
        if (host) {
            o << "\nParameters (" << host->paramCount() << " with the input layer)\n";
            // One buffer serves the header, the layer row and every parameter. The three formats
            // share their column widths, so a change to one must be made in all.
            char line[256];
            std::snprintf(line, sizeof line, "  %-5s %-3s %-8s %-7s %-14s %-16s %-12s\n", "index", "id", "name",
                          "type", "default", "valid range", "slider range");
            o << line;
            // Written by hand, since the loop below numbers its records from 1 and leaves row 0 to
            // the input layer.
            std::snprintf(line, sizeof line, "  %-5d %-3s %-8s %-7s %-14s %-16s %-12s\n", 0, "-", "(layer)", "layer",
                          "-", "-", "-");
            o << line;
            int index = 1;
            for (const ParamRecord& p : host->definitions()) {
                // The dashes remain for whatever a type does not have: a point replaces only the
                // default, a slider all three.
                std::string def = "-", valid = "-", slider = "-";
                if (p.paramType == ParamTypePoint) {
                    def = num(fixed(p.data.point.xDefault)) + ", " + num(fixed(p.data.point.yDefault));
                } else if (p.paramType == ParamTypeFixedSlider) {
                    const FixedSliderParam& s = p.data.slider;
                    def = num(fixed(s.defaultValue));
                    valid = num(fixed(s.validMin)) + " .. " + num(fixed(s.validMax));
                    slider = num(fixed(s.sliderMin)) + " .. " + num(fixed(s.sliderMax));
                }
                std::snprintf(line, sizeof line, "  %-5d %-3d %-8s %-7s %-14s %-16s %-12s\n", index++, p.paramId,
                              p.paramName, paramType(p).c_str(), def.c_str(), valid.c_str(), slider.c_str());
                o << line;
            }
        }
        o << "\nExports\n";
        for (const auto& e : file.exports) o << "  " << e << "\n";
        // The text report shows imports and resources for PE files only; the JSON carries both
        // lists for either format.
        if (file.format == modreader::ModuleFormat::Pe) {
            o << "\nImports\n";
            for (const auto& i : file.imports) o << "  " << i << "\n";
            o << "\nResources\n";
            // A named resource shows its name in place of its id. std::hex stays in force on the
            // stream, so std::dec must come before the size: language 1033 prints as 0x409, and
            // the byte count stays decimal.
            for (const auto& r : file.resources)
                o << "  type " << r.type << "  id " << (r.name.empty() ? std::to_string(r.id) : r.name)
                  << "  language 0x" << std::hex << r.language << std::dec << "  " << r.size << " bytes\n";
        }
        std::cout << o.str();
    }
    // The text branch has not flushed yet. Doing it here puts the whole report out before a
    // Failure thrown below can lead to an error message.
    std::cout.flush();
    // The order of these checks sets the result. A missing property list fails even for a foreign
    // module; a foreign module with a readable list then succeeds without a host; only a native
    // module can fail for not loading.
    if (!pipl) throw Failure("'" + path + "': " + piplProblem);
    if (foreign) return 0;
    // The host's messages name the module already.
    if (!host) throw Failure(hostProblem);
    // A disagreement is a result, not a Failure: the report has already named the differing items,
    // so only the exit code is left to signal it.
    return agree ? 0 : 1;
}

} // namespace

// The options are bound to fields of args, which parsing fills after this function has returned.
// The returned function shares ownership, so the arguments stay alive until the command has run.
CommandRun addInfoCommand(CLI::App& app) {
    auto args = std::make_shared<InfoArgs>();
    CLI::App* sub = app.add_subcommand("info", "Show what an effect module tells the host about itself");
    sub->add_option("module", args->module, "Module file (default: the Vresk module beside vresk)");
    sub->add_flag("--json", args->json, "Print JSON instead of text");
    return [args] { return runInfo(*args); };
}

} // namespace vresk
