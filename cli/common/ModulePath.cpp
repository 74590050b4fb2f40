#include "common/Commands.h"

#include "imageio/Companions.h"

#include <kestrix/KestrixHost.h>

namespace vresk {

std::filesystem::path defaultModulePath() { return companionFile(std::string("Vresk") + KX_MODULE_EXTENSION); }

void addModuleArgument(CLI::App& sub, std::string& module) {
    sub.add_option("module", module, "Module file (default: the Vresk module beside vresk)");
}

} // namespace vresk
