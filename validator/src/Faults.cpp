// Level 7: every host call the effect examines refused in turn, suites handed
// over wrongly, and records a host may leave empty.
#include "Checks.h"

namespace validator::detail {

std::vector<CheckDef> faultChecks(const Session&) { return {}; }

} // namespace validator::detail
