// Text from a module or a file name, made safe to print on a terminal: control
// characters (escape sequences among them) and bytes that are not UTF-8 are
// shown as \xNN instead of being sent raw. Line breaks and tabs stay.
#pragma once

#include <string>
#include <string_view>

namespace simhost {

std::string printable(std::string_view text);

} // namespace simhost
