// Where the Vresk module is when no --module names one. Apart from Commands.h,
// which brings the whole argument parser into every file that includes it.
#pragma once

#include <filesystem>

namespace vresk {

// The Vresk module beside the running executable, or where it is installed.
std::filesystem::path defaultModulePath();

} // namespace vresk
