// The project's one JSON writer: nlohmann-json, with the settings every output
// of ours uses. Text that is not valid UTF-8 (a module's bytes, a file name) has
// each bad byte replaced by U+FFFD, so what is written always parses.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace simhost::json {

// Keys stay in the order they were added, as a reader expects to see them.
using Value = nlohmann::ordered_json;

// Compact (indent < 0) or indented text of a value.
inline std::string text(const Value& value, int indent = -1) {
    return value.dump(indent, ' ', false, Value::error_handler_t::replace);
}

// Compact text with every character beyond ASCII escaped, for places that carry
// only ASCII (an HTTP header).
inline std::string asciiText(const Value& value) {
    return value.dump(-1, ' ', true, Value::error_handler_t::replace);
}

// Text of a record that must read back exactly as it was made (a file name in
// it is used again): text that is not valid UTF-8 throws Value::type_error
// instead of being replaced.
inline std::string exactText(const Value& value, int indent = -1) {
    return value.dump(indent, ' ', false, Value::error_handler_t::strict);
}

// A string as JSON text, quotes included.
inline std::string quote(std::string_view s) { return text(Value(std::string(s))); }

} // namespace simhost::json
