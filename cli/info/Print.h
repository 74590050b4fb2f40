// vresk info's two reports of what it gathered: text for a person, JSON for a
// program. Both go to vresk's own standard output.
#pragma once

#include "info/Report.h"

namespace vresk::info {

void printJson(const InfoReport& info);
void printText(const InfoReport& info);

} // namespace vresk::info
