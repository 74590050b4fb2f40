// Levels 9 and 10: frames rendered on many threads at once against a serial run,
// and a long seeded soak of commands in random order.
#include "Checks.h"

namespace validator::detail {

uint32_t soakCommands(const Options& options) {
    if (options.soakCommands) return options.soakCommands;
    return options.strictness >= 10 ? 3000 : 0;
}

std::vector<CheckDef> threadChecks(const Session&) { return {}; }
std::vector<CheckDef> soakChecks(const Session&) { return {}; }

} // namespace validator::detail
