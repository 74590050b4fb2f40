// Where vresk finds the files that ship with it (the effect module and the
// image module): beside the executable in a build folder, or under lib/vresk/
// of the prefix it is installed in (bin/vresk, lib/vresk/Vresk.kxfx).
#pragma once

#include <filesystem>
#include <string>

namespace vresk {

// The folder of the running executable; the current folder if the system
// cannot say.
std::filesystem::path executableFolder();

// `name` beside an executable in `folder`, else in `folder`/../lib/vresk/,
// whichever exists first. When neither does, the installed place if its
// folder exists (a package with a file missing), else the one beside, so that
// the error names where the file was expected.
std::filesystem::path companionFile(const std::filesystem::path& folder, const std::string& name);

// The same, for the running executable.
std::filesystem::path companionFile(const std::string& name);

} // namespace vresk
