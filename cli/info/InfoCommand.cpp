// vresk info: what a module tells a host about itself. By default only what the
// file states (its property list, exports, imports and resources): reading it
// runs none of the module's code. With --load, registration and the about,
// global-setup and parameter-setup commands run through the simulated host too,
// and the two are compared.
#include "common/Commands.h"
#include "common/Errors.h"
#include "common/Supervise.h"
#include "common/Values.h"

#include <modreader/ModuleReader.h>
#include <simhost/Host.h>
#include <simhost/CommandOutput.h>
#include <simhost/Json.h>
#include <simhost/Printable.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

namespace vresk {

namespace {

namespace json = simhost::json;

struct InfoArgs {
    std::string module;
    bool json = false;
    bool load = false;
    std::string maxMemory;
};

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

std::vector<std::pair<int, std::string>> decodeFlags(int word, uint32_t value) {
    std::vector<std::pair<int, std::string>> out;
    for (int bit = 0; bit < 32; ++bit) {
        if (!(value >> bit & 1u)) continue;
        std::string meaning = "unknown";
        for (const Flag& f : KnownFlags)
            if (f.word == word && f.bit == bit) meaning = f.meaning;
        out.emplace_back(bit, meaning);
    }
    return out;
}

struct Version {
    uint32_t major, minor, stage;
};
// Major in bits 19 and up, minor in bits 15 to 18, a stage number in bits 9 and 10.
Version decodeVersion(uint32_t word) { return {word >> 19, (word >> 15) & 0xFu, (word >> 9) & 0x3u}; }

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

double fixed(KxFixed v) { return static_cast<double>(v) / 65536.0; }

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string paramType(const ParamRecord& p) {
    switch (p.paramType) {
    case ParamTypePoint: return "point";
    case ParamTypeFixedSlider: return "slider";
    case ParamTypeLayer: return "layer";
    default: return "type " + std::to_string(p.paramType);
    }
}

// One item of the identity: what the property list states and, once loaded,
// what registration and global setup said.
struct Row {
    const char* label;
    const char* key;
    json::Value listed;
    std::optional<json::Value> registered;
    bool agree = true; // set with `registered`
    bool agrees() const { return agree; }
};

std::string shown(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
        std::string out;
        for (const auto& item : v) out += (out.empty() ? "" : ", ") + shown(item);
        return out;
    }
    return json::text(v);
}

std::vector<Row> identityRows(const modreader::PiplIdentity& p, const simhost::Host* host) {
    std::vector<Row> rows = {
        {"display name", "displayName", p.displayName, {}},
        {"match name", "matchName", p.matchName, {}},
        {"category", "category", p.category, {}},
        {"entry point", "entryPoint", p.entryPoint, {}},
        {"kind", "kind", modreader::fourCCText(p.kind), {}},
        {"number pair", "numberPair", json::Value::array({p.versionA, p.versionB}), {}},
        {"support URL", "supportUrl", p.supportUrl, {}},
        {"version word", "effectVersion", hex32(p.effectVersion), {}},
        {"capability flags", "capabilityFlags", hex32(p.capabilityFlags), {}},
        {"capability flags 2", "capabilityFlags2", hex32(p.capabilityFlags2), {}},
    };
    if (host) {
        const simhost::Registration& r = host->module().registration();
        const simhost::GlobalSetupInfo& g = host->globalInfo();
        const json::Value said[] = {r.displayName, r.matchName, r.category, r.entryName,
                                    modreader::fourCCText(static_cast<uint32_t>(r.kind)),
                                    json::Value::array({r.versionA, r.versionB}), r.supportUrl,
                                    hex32(g.effectVersion), hex32(g.capabilityFlags), hex32(g.capabilityFlags2)};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].registered = said[i];
            rows[i].agree = said[i] == rows[i].listed;
        }
        // The identity items are judged as the loader and the validator judge them (two
        // kinds can share a text); the rows above are in the same order.
        const std::vector<simhost::IdentityField> fields =
            simhost::compareIdentity(r, host->module().propertyList());
        for (std::size_t i = 0; i < fields.size() && i < rows.size(); ++i) rows[i].agree = fields[i].agree;
    }
    return rows;
}

json::Value flagsJson(int word, uint32_t value) {
    json::Value bits = json::Value::array();
    for (const auto& [bit, meaning] : decodeFlags(word, value)) bits.push_back({{"bit", bit}, {"meaning", meaning}});
    return {{"value", hex32(value)}, {"bits", bits}};
}

struct ParamRow {
    int32_t index;
    int32_t id;
    std::string name, type, def, valid, slider;
    json::Value json;
};

std::vector<ParamRow> paramRows(const simhost::Host& host) {
    std::vector<ParamRow> rows;
    int32_t index = 1;
    for (const ParamRecord& p : host.definitions()) {
        ParamRow r{index, p.paramId, std::string(p.paramName, strnlen(p.paramName, sizeof p.paramName)),
                   paramType(p), "-", "-", "-", {}};
        r.json = {{"index", index}, {"id", p.paramId}, {"name", r.name}, {"type", r.type}};
        if (p.paramType == ParamTypePoint) {
            r.def = num(fixed(p.data.point.xDefault)) + ", " + num(fixed(p.data.point.yDefault));
            r.json["default"] = json::Value::array({fixed(p.data.point.xDefault), fixed(p.data.point.yDefault)});
        } else if (p.paramType == ParamTypeFixedSlider) {
            const FixedSliderParam& s = p.data.slider;
            r.def = num(fixed(s.defaultValue));
            r.valid = num(fixed(s.validMin)) + " .. " + num(fixed(s.validMax));
            r.slider = num(fixed(s.sliderMin)) + " .. " + num(fixed(s.sliderMax));
            r.json["default"] = fixed(s.defaultValue);
            r.json["validRange"] = json::Value::array({fixed(s.validMin), fixed(s.validMax)});
            r.json["sliderRange"] = json::Value::array({fixed(s.sliderMin), fixed(s.sliderMax)});
            r.json["precision"] = s.precision;
        }
        rows.push_back(std::move(r));
        ++index;
    }
    return rows;
}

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
    lines.push_back(line);
    return lines;
}

// What info knows of a module, gathered once and printed as text or JSON.
struct InfoReport {
    std::string path;
    modreader::ModuleInfo file;
    std::optional<modreader::PiplIdentity> pipl;
    std::string piplProblem;
    bool foreign = false;
    std::unique_ptr<simhost::Host> host;
    std::string hostProblem;
    std::string about;
    std::string notLoaded;
    std::vector<Row> rows;
    bool agree = false;
    uint32_t versionWord = 0;
    uint32_t flags1 = 0;
    uint32_t flags2 = 0;
    Version version;
    std::string formatName;
    std::vector<ParamRow> params;
};

InfoReport gatherInfo(const InfoArgs& a) {
    InfoReport r;
    r.path = a.module.empty() ? defaultModulePath().string() : a.module;
    try {
        r.file = modreader::readModule(r.path);
    } catch (const std::exception& e) {
        throw Failure(e.what());
    }
    try {
        r.pipl = modreader::decodeIdentity(modreader::parsePropertyList(r.file.pipl));
    } catch (const std::exception& e) {
        r.piplProblem = r.file.pipl.empty() ? "the module has no property list" : e.what();
    }

#if defined(_WIN32)
    constexpr modreader::ModuleFormat nativeFormat = modreader::ModuleFormat::Pe;
#else
    constexpr modreader::ModuleFormat nativeFormat = modreader::ModuleFormat::Elf;
#endif
    // A module for the other platform can be read but not loaded: its file tells
    // all but what registration and the commands would say.
    r.foreign = r.file.format != nativeFormat;
    if (a.load && !r.foreign) {
        try {
            r.host = simhost::Host::open(r.path);
            r.about = r.host->about();
        } catch (const std::exception& e) {
            r.hostProblem = e.what();
        }
    }
    r.notLoaded = r.foreign ? "a module for another platform is not loaded"
                  : a.load  ? ""
                            : "not loaded: --load runs the module's registration and setup";

    const simhost::Host* host = r.host.get();
    if (r.pipl) r.rows = identityRows(*r.pipl, host);
    r.agree = r.pipl && host;
    for (const Row& row : r.rows) r.agree = r.agree && row.agrees();
    r.versionWord = host ? host->globalInfo().effectVersion : (r.pipl ? r.pipl->effectVersion : 0);
    r.flags1 = host ? host->globalInfo().capabilityFlags : (r.pipl ? r.pipl->capabilityFlags : 0);
    r.flags2 = host ? host->globalInfo().capabilityFlags2 : (r.pipl ? r.pipl->capabilityFlags2 : 0);
    r.version = decodeVersion(r.versionWord);
    r.formatName = r.file.format == modreader::ModuleFormat::Pe ? "PE32+ (Windows DLL)" : "ELF64";
    if (r.host) r.params = paramRows(*r.host);
    return r;
}

void printJson(const InfoReport& info) {
    json::Value out{{"module", info.path}, {"format", info.formatName}, {"loaded", info.host != nullptr}};
    if (info.pipl) {
        json::Value listed = json::Value::object();
        for (const Row& r : info.rows) listed[r.key] = r.listed;
        out["propertyList"] = listed;
    } else {
        out["propertyList"] = nullptr;
        out["propertyListProblem"] = info.piplProblem;
    }
    if (info.host) {
        json::Value said = json::Value::object();
        for (const Row& r : info.rows) said[r.key] = *r.registered;
        said["registerFlags"] = info.host->module().registration().registerFlags;
        out["registration"] = said;
    } else {
        out["registration"] = nullptr;
        if (!info.hostProblem.empty()) out["hostProblem"] = info.hostProblem;
        else out["registrationNote"] = info.notLoaded;
    }
    out["identityAgrees"] = info.host ? json::Value(info.agree) : json::Value(nullptr);
    json::Value disagreements = json::Value::array();
    for (const Row& r : info.rows)
        if (!r.agrees()) disagreements.push_back(r.label);
    out["disagreements"] = disagreements;
    out["about"] = info.host ? json::Value(info.about) : json::Value(nullptr);
    out["version"] = {{"word", hex32(info.versionWord)}, {"major", info.version.major}, {"minor", info.version.minor},
                      {"stage", info.version.stage}};
    out["capabilityFlags"] = flagsJson(1, info.flags1);
    out["capabilityFlags2"] = flagsJson(2, info.flags2);
    json::Value list = json::Value::array();
    for (const ParamRow& p : info.params) list.push_back(p.json);
    out["parameters"] = list;
    if (info.host) out["paramCount"] = info.host->paramCount();
    out["exports"] = info.file.exports;
    out["imports"] = info.file.imports;
    json::Value resources = json::Value::array();
    for (const auto& r : info.file.resources)
        resources.push_back({{"type", r.type}, {"id", r.id}, {"name", r.name}, {"language", r.language},
                             {"size", r.size}});
    out["resources"] = resources;
    simhost::commandOutput() << json::text(out, 2) << std::endl;
}

void printText(const InfoReport& info) {
    // Everything the module chose is escaped: its text could hold terminal controls.
    auto safe = [](const std::string& s) { return simhost::printableLine(s); };
    std::ostringstream o;
    o << "Module   " << safe(info.path) << "\n";
    o << "Format   " << info.formatName << "\n\n";
    if (!info.rows.empty() && !info.host) {
        o << "Identity (property list; " << (info.foreign ? "registration needs a host on the module's own platform" : info.notLoaded)
          << ")\n";
        for (const Row& r : info.rows) {
            char line[512];
            std::snprintf(line, sizeof line, "  %-19s %s\n", r.label, safe(shown(r.listed)).c_str());
            o << line;
        }
        o << "\n";
    } else if (!info.rows.empty()) {
        o << "Identity (property list | registration and global setup; --load ran the module's code)\n";
        for (const Row& r : info.rows) {
            char line[1024];
            std::snprintf(line, sizeof line, "  %-19s %-26s %s %s\n", r.label, safe(shown(r.listed)).c_str(),
                          r.agrees() ? "=" : "!=", safe(shown(*r.registered)).c_str());
            o << line;
        }
        o << "  " << (info.agree ? "The property list and registration agree." : "The property list and registration DISAGREE.") << "\n\n";
    }
    if (!info.piplProblem.empty()) o << "Property list: " << safe(info.piplProblem) << "\n\n";
    if (!info.hostProblem.empty()) o << "Loading as a host: " << safe(info.hostProblem) << "\n\n";
    if (!info.about.empty()) {
        o << "About\n";
        for (const std::string& line : splitLines(info.about)) o << "  " << safe(line) << "\n";
        o << "\n";
    }
    o << "Version  " << info.version.major << "." << info.version.minor << "  (" << hex32(info.versionWord)
      << ", stage " << info.version.stage << ")\n\n";
    o << "Capabilities\n";
    for (const auto& [word, value] : {std::pair{1, info.flags1}, std::pair{2, info.flags2}}) {
        o << "  flags" << (word == 2 ? "2 " : "  ") << hex32(value) << "\n";
        for (const auto& [bit, meaning] : decodeFlags(word, value)) {
            char line[160];
            std::snprintf(line, sizeof line, "    bit %2d  %s\n", bit, meaning.c_str());
            o << line;
        }
    }
    if (info.host) {
        o << "\nParameters (" << info.host->paramCount() << " with the input layer)\n";
        char line[512];
        std::snprintf(line, sizeof line, "  %-5s %-3s %-8s %-7s %-14s %-16s %-12s\n", "index", "id", "name",
                      "type", "default", "valid range", "slider range");
        o << line;
        std::snprintf(line, sizeof line, "  %-5d %-3s %-8s %-7s %-14s %-16s %-12s\n", 0, "-", "(layer)", "layer",
                      "-", "-", "-");
        o << line;
        for (const ParamRow& p : info.params) {
            std::snprintf(line, sizeof line, "  %-5d %-3d %-8s %-7s %-14s %-16s %-12s\n", p.index, p.id,
                          safe(p.name).c_str(), p.type.c_str(), p.def.c_str(), p.valid.c_str(), p.slider.c_str());
            o << line;
        }
    } else if (!info.foreign) {
        o << "\nParameters: " << info.notLoaded << "\n";
    }
    o << "\nExports\n";
    for (const auto& e : info.file.exports) o << "  " << safe(e) << "\n";
    if (info.file.format == modreader::ModuleFormat::Pe) {
        o << "\nImports\n";
        for (const auto& i : info.file.imports) o << "  " << safe(i) << "\n";
        o << "\nResources\n";
        for (const auto& r : info.file.resources)
            o << "  type " << safe(r.type) << "  id " << (r.name.empty() ? std::to_string(r.id) : safe(r.name))
              << "  language 0x" << std::hex << r.language << std::dec << "  " << r.size << " bytes\n";
    }
    simhost::commandOutput() << o.str();
}

int runInfo(const InfoArgs& a) {
    const InfoReport info = gatherInfo(a);
    if (a.json) printJson(info);
    else printText(info);
    simhost::commandOutput().flush();
    if (!info.pipl) throw Failure("'" + info.path + "': " + info.piplProblem);
    if (!a.load || info.foreign) return 0;
    // The host's messages name the module already.
    if (!info.host) throw Failure(info.hostProblem);
    return info.agree ? 0 : 1;
}

} // namespace

CommandRun addInfoCommand(CLI::App& app) {
    auto args = std::make_shared<InfoArgs>();
    CLI::App* sub = addModuleCommand(app, "info", "Show what an effect module tells the host about itself",
                                     "Without --load, info only reads the file: none of the module's code runs.",
                                     args->module);
    sub->add_flag("--json", args->json, "Print JSON instead of text");
    sub->add_flag("--load", args->load,
                  "Also load the module and run its registration, about, global and parameter setup "
                  "(this runs the module's code), and compare them with its property list");
    sub->add_option("--max-memory", args->maxMemory,
                    "With --load: the most memory the loaded module's process may fill, such as 2G, and room "
                    "for vresk's own code and threads (default: no limit)");
    return [args] {
        // Loading runs the module's code: where it could end the process, it runs
        // in a child that reports that instead.
        if (!args->maxMemory.empty()) parseByteSize("--max-memory", args->maxMemory);
        if (!args->load) return runInfo(*args);
        return runSupervised([args] { return runInfo(*args); }, 60.0, "while info loaded it",
                             memoryLimitFor(args->maxMemory, ""));
    };
}

} // namespace vresk
