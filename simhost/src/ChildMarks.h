// What a child of runInChild() sends besides the work's own notes, on every
// system: after the work returned, when it crashed, when the host itself failed.
#pragma once

#include <string_view>

namespace simhost::detail {

inline constexpr std::string_view DoneMark = "\x01" "done ";
inline constexpr std::string_view CrashMark = "\x01" "crash ";
inline constexpr std::string_view FaultMark = "\x01" "fault ";

} // namespace simhost::detail
