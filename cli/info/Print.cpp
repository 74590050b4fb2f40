/*
 * Prints a gathered InfoReport to the command output, as one JSON document or as text for a
 * terminal. Both forms read the same report without changing it and share decodeFlags for the
 * capability words. Whether info.host is set decides much of the content: without it there is only
 * what the file states, with it the registered values, the comparison and the parameters appear
 * too. The text form is built in a string stream by one helper per section and written at the end,
 * with the module's own strings passed through `safe`.
 */
#include "info/Print.h"

#include <simhost/CommandOutput.h>
#include <simhost/Printable.h>

#include <cstdio>
#include <sstream>

namespace vresk::info {

namespace {

// One known capability bit. `word` says which of the two flag words it belongs to, and `bit`
// counts from 0 at the least significant end.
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

// Lists the set bits from low to high. Bits missing from the table are kept as "unknown", so none
// is dropped: word 1 with 0x02000041 gives bit 0 unknown, then bits 6 and 25 with their meanings.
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

// Makes a JSON value readable in a text column: strings lose their quotes, and arrays are joined
// with commas, nested ones included, so ["a", ["b", "c"]] becomes "a, b, c". An empty array gives
// empty text.
std::string shown(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
        std::string out;
        for (const auto& item : v) out += (out.empty() ? "" : ", ") + shown(item);
        return out;
    }
    return json::text(v);
}

// Keeps the raw word as hex beside the decoded bits.
json::Value flagsJson(int word, uint32_t value) {
    json::Value bits = json::Value::array();
    for (const auto& [bit, meaning] : decodeFlags(word, value)) bits.push_back({{"bit", bit}, {"meaning", meaning}});
    return {{"value", hex32(value)}, {"bits", bits}};
}

// Splits before escaping, since the line breaks have to be gone when each line goes through
// `safe`. Both \r and \n end a line, so "a\r\nb" gives "a", "" and "b"; empty text gives one empty
// line.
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

} // namespace

void printJson(const InfoReport& info) {
    json::Value out{{"module", info.path}, {"format", info.formatName}, {"loaded", info.host != nullptr}};
    if (info.pipl) {
        json::Value listed = json::Value::object();
        for (const Row& r : info.rows) listed[r.key] = r.listed;
        out["propertyList"] = listed;
    } else {
        // The key is written as null instead of being left out, so a consumer finds it in either
        // case, with the reason beside it.
        out["propertyList"] = nullptr;
        out["propertyListProblem"] = info.piplProblem;
    }
    if (info.host) {
        json::Value said = json::Value::object();
        // Needs `registered` to be filled in each row once info.host is set; printIdentity relies
        // on the same rule.
        for (const Row& r : info.rows) said[r.key] = *r.registered;
        said["registerFlags"] = info.host->module().registration().registerFlags;
        out["registration"] = said;
    } else {
        out["registration"] = nullptr;
        // A problem met while loading takes precedence; otherwise the note says why there is no
        // registration.
        if (!info.hostProblem.empty()) out["hostProblem"] = info.hostProblem;
        else out["registrationNote"] = info.notLoaded;
    }
    // Null means nothing was compared, which is different from false, a comparison that failed.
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
    // Written only for a loaded module. The count includes the input layer, as the text form's
    // heading says.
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

namespace {

// Everything the module chose is escaped: its text could hold terminal controls.
std::string safe(const std::string& s) { return simhost::printableLine(s); }

// The identity: what the property list states, and beside it what the loaded
// module said.
void printIdentity(std::ostringstream& o, const InfoReport& info) {
    // Without a host there is one column, the property list's; with one, both values stand side by
    // side. When there are no rows, nothing is printed.
    if (!info.rows.empty() && !info.host) {
        o << "Identity (property list; " << (info.foreign ? "registration needs a host on the module's own platform" : info.notLoaded)
          << ")\n";
        for (const Row& r : info.rows) {
            char line[512];
            // snprintf cuts the line to fit the buffer, so a very long value is shortened.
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
        // The verdict comes from info.agree, which also decides runInfo's exit code; it is not
        // worked out from the marks printed above.
        o << "  " << (info.agree ? "The property list and registration agree." : "The property list and registration DISAGREE.") << "\n\n";
    }
}

void printCapabilities(std::ostringstream& o, const InfoReport& info) {
    o << "Capabilities\n";
    for (const auto& [word, value] : {std::pair{1, info.flags1}, std::pair{2, info.flags2}}) {
        // The padding after the label makes up for the missing digit, so both hex values start in
        // the same column.
        o << "  flags" << (word == 2 ? "2 " : "  ") << hex32(value) << "\n";
        for (const auto& [bit, meaning] : decodeFlags(word, value)) {
            char line[160];
            std::snprintf(line, sizeof line, "    bit %2d  %s\n", bit, meaning.c_str());
            o << line;
        }
    }
}

void printParameters(std::ostringstream& o, const InfoReport& info) {
    if (info.host) {
        o << "\nParameters (" << info.host->paramCount() << " with the input layer)\n";
        // One buffer serves the heading, the layer row and the parameter rows. Their formats use
        // the same column widths, so a change to one has to be made in all three.
        char line[512];
        std::snprintf(line, sizeof line, "  %-5s %-3s %-8s %-7s %-14s %-16s %-12s\n", "index", "id", "name",
                      "type", "default", "valid range", "slider range");
        o << line;
        // The input layer is not taken from info.params, so its row is written by hand as index 0.
        std::snprintf(line, sizeof line, "  %-5d %-3s %-8s %-7s %-14s %-16s %-12s\n", 0, "-", "(layer)", "layer",
                      "-", "-", "-");
        o << line;
        for (const ParamRow& p : info.params) {
            std::snprintf(line, sizeof line, "  %-5d %-3d %-8s %-7s %-14s %-16s %-12s\n", p.index, p.id,
                          safe(p.name).c_str(), p.type.c_str(), p.def.c_str(), p.valid.c_str(), p.slider.c_str());
            o << line;
        }
    } else if (!info.foreign) {
        // For a foreign module this line is skipped; the identity heading is where its need for
        // another host is explained.
        o << "\nParameters: " << info.notLoaded << "\n";
    }
}

// What the file exports and, for a Windows DLL, imports and holds as resources.
void printFileTables(std::ostringstream& o, const InfoReport& info) {
    o << "\nExports\n";
    for (const auto& e : info.file.exports) o << "  " << safe(e) << "\n";
    if (info.file.format == modreader::ModuleFormat::Pe) {
        o << "\nImports\n";
        for (const auto& i : info.file.imports) o << "  " << safe(i) << "\n";
        o << "\nResources\n";
        // A resource is shown by its name, or by its number when the name is empty. std::hex stays
        // in force on the stream, so std::dec has to follow the language (1033 prints as 0x409) or
        // the size would come out in hex as well.
        for (const auto& r : info.file.resources)
            o << "  type " << safe(r.type) << "  id " << (r.name.empty() ? std::to_string(r.id) : safe(r.name))
              << "  language 0x" << std::hex << r.language << std::dec << "  " << r.size << " bytes\n";
    }
}

} // namespace

void printText(const InfoReport& info) {
    // Collected first and sent in one write at the end.
    std::ostringstream o;
    o << "Module   " << safe(info.path) << "\n";
    o << "Format   " << info.formatName << "\n\n";
    printIdentity(o, info);
    if (!info.piplProblem.empty()) o << "Property list: " << safe(info.piplProblem) << "\n\n";
    if (!info.hostProblem.empty()) o << "Loading as a host: " << safe(info.hostProblem) << "\n\n";
    if (!info.about.empty()) {
        o << "About\n";
        // Each line is escaped on its own, which keeps the module's line breaks and the indent.
        for (const std::string& line : splitLines(info.about)) o << "  " << safe(line) << "\n";
        o << "\n";
    }
    o << "Version  " << info.version.major << "." << info.version.minor << "  (" << hex32(info.versionWord)
      << ", stage " << info.version.stage << ")\n\n";
    printCapabilities(o, info);
    printParameters(o, info);
    printFileTables(o, info);
    // Not flushed here: runInfo does that before it throws a Failure, so the report comes out
    // ahead of the error.
    simhost::commandOutput() << o.str();
}

} // namespace vresk::info
