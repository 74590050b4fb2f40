// Just enough JSON writing for the command's machine-readable output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vresk::json {

std::string quote(std::string_view text);
std::string number(double value); // shortest text that reads back the same; null if not finite

// Builds one object, keys in the order added.
class Object {
public:
    Object& raw(std::string_view key, std::string_view jsonText);
    Object& text(std::string_view key, std::string_view value) { return raw(key, quote(value)); }
    Object& num(std::string_view key, double value) { return raw(key, number(value)); }
    Object& integer(std::string_view key, int64_t value) { return raw(key, std::to_string(value)); }
    Object& flag(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
    std::string str(int indent = 0) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

std::string array(const std::vector<std::string>& jsonItems);

} // namespace vresk::json
