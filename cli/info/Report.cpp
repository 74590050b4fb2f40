/*
 * Builds one InfoReport about a module from two sources: the property list in the module's file
 * and, when loading was asked for and the file is in this platform's format, a simulated host that
 * opens the module. gatherInfo fills the report in a fixed order, because the rows, flags and
 * parameters draw on the decoded list and the open host. A file that cannot be read ends the work
 * with a Failure, while a bad property list or a failed load is kept as text beside whatever else
 * could be learned.
 */
#include "info/Report.h"

#include "common/ModulePath.h"
#include "common/Errors.h"

#include <cstdio>
#include <cstring>

namespace vresk::info {

namespace {

// Major in bits 19 and up, minor in bits 15 to 18, a stage number in bits 9 and 10.
Version decodeVersion(uint32_t word) { return {word >> 19, (word >> 15) & 0xFu, (word >> 9) & 0x3u}; }

} // namespace

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

namespace {

// A KxFixed counts 65536ths, so 98304 gives 1.5.
double fixed(KxFixed v) { return static_cast<double>(v) / 65536.0; }

// %g rounds to six significant digits and drops trailing zeros: 1234567 becomes 1.23457e+06. The
// JSON of a parameter takes fixed() directly and so keeps the full value.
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
        // `said` is read by row number, so it needs one entry for each row, in the same order; a
        // row added above must be added there too.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].registered = said[i];
            rows[i].agree = said[i] == rows[i].listed;
        }
        // The identity items are judged as the loader and the validator judge them (two
        // kinds can share a text); the rows above are in the same order.
        const std::vector<simhost::IdentityField> fields =
            simhost::compareIdentity(r, host->module().propertyList());
        // Rows past the last compared field keep the verdict of the plain comparison above.
        for (std::size_t i = 0; i < fields.size() && i < rows.size(); ++i) rows[i].agree = fields[i].agree;
    }
    return rows;
}

std::vector<ParamRow> paramRows(const simhost::Host& host) {
    std::vector<ParamRow> rows;
    // Counts from 1 in the order of the definitions, whatever the type of the parameter.
    int32_t index = 1;
    for (const ParamRecord& p : host.definitions()) {
        // strnlen stops at the end of the array, so a name that fills it without a closing zero is
        // still read within bounds. The dashes stay where a type has no such value.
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

} // namespace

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
        // Any failure here leaves r.pipl unset, which later means no rows and no agreement.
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
    // The foreign case is tested first, so it is the reason given even with --load. The text is
    // empty whenever a load was tried; if that failed, hostProblem tells why.
    r.notLoaded = r.foreign ? "a module for another platform is not loaded"
                  : a.load  ? ""
                            : "not loaded: --load runs the module's registration and setup";

    const simhost::Host* host = r.host.get();
    if (r.pipl) r.rows = identityRows(*r.pipl, host);
    // Rows count as agreeing until a host has been compared, so agreement needs both sources from
    // the start and cannot come from unloaded or absent rows.
    r.agree = r.pipl && host;
    for (const Row& row : r.rows) r.agree = r.agree && row.agrees();
    // What the loaded module said goes before what its file lists; with neither, the word is 0.
    r.versionWord = host ? host->globalInfo().effectVersion : (r.pipl ? r.pipl->effectVersion : 0);
    r.flags1 = host ? host->globalInfo().capabilityFlags : (r.pipl ? r.pipl->capabilityFlags : 0);
    r.flags2 = host ? host->globalInfo().capabilityFlags2 : (r.pipl ? r.pipl->capabilityFlags2 : 0);
    // For example, 0x00090200 decodes to major 1, minor 2, stage 1.
    r.version = decodeVersion(r.versionWord);
    r.formatName = r.file.format == modreader::ModuleFormat::Pe ? "PE32+ (Windows DLL)" : "ELF64";
    if (r.host) r.params = paramRows(*r.host);
    return r;
}

} // namespace vresk::info
