// What vresk info knows of a module, gathered once (Report.cpp) and printed as
// text or JSON (Print.cpp).
#pragma once

#include <modreader/ModuleReader.h>
#include <simhost/Host.h>
#include <simhost/Json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vresk::info {

namespace json = simhost::json;

struct InfoArgs {
    std::string module;
    bool json = false;
    bool load = false;
    std::string maxMemory;
};

struct Version {
    uint32_t major, minor, stage;
};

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

struct ParamRow {
    int32_t index;
    int32_t id;
    std::string name, type, def, valid, slider;
    json::Value json;
};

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

InfoReport gatherInfo(const InfoArgs& a);

std::string hex32(uint32_t v);

} // namespace vresk::info
