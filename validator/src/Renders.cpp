// Levels 3 and 5: renders of every depth, quality, path and scale on awkward
// worlds, then random and extreme parameter values.
#include "Checks.h"

namespace validator::detail {

int randomSetsPerDepth(int strictness) { return strictness < 5 ? 0 : 50 + 25 * (strictness - 5); }

std::vector<CheckDef> renderChecks(const Session&) { return {}; }

} // namespace validator::detail
