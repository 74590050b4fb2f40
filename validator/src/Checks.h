// The checks, by level. Each check is one line of the report.
#pragma once

#include "Session.h"

#include <functional>
#include <string>
#include <vector>

namespace validator::detail {

struct CheckDef {
    int level;
    std::string name;
    std::function<void(Session&, Probe&)> body;
};

// Level 1. `load` comes first and sets up the session's module and host; the
// others need them.
CheckDef loadCheck();
std::vector<CheckDef> identityChecks();
// Levels 3 and 5.
std::vector<CheckDef> renderChecks(const Session& session);
// Level 7.
std::vector<CheckDef> faultChecks(const Session& session);
// Levels 9 and 10.
std::vector<CheckDef> threadChecks(const Session& session);
std::vector<CheckDef> soakChecks(const Session& session);

// Random parameter sets per depth at level 5; more at the levels above.
int randomSetsPerDepth(int strictness);
uint32_t soakCommands(const Options& options);

} // namespace validator::detail
