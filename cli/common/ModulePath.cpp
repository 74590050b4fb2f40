#include "common/Commands.h"

#include "imageio/Companions.h"

#include <kestrix/KestrixHost.h>

namespace vresk {

std::filesystem::path defaultModulePath() { return companionFile(std::string("Vresk") + KX_MODULE_EXTENSION); }

} // namespace vresk
