// Text from a module or a file name, made safe to print on a terminal: control
// characters (escape sequences among them) and bytes that are not UTF-8 are
// shown as \xNN instead of being sent raw, and the characters that turn the
// direction of text (U+202E and its kin) as \u202E. Line breaks and tabs stay.
#pragma once

#include <string>
#include <string_view>

namespace simhost {

std::string printable(std::string_view text);
// The same for text that must stay on its line (a field, a message that quotes
// a module): line breaks, carriage returns and tabs are shown as \xNN too, so
// that no one can make a line of output that vresk did not.
std::string printableLine(std::string_view text);

} // namespace simhost
