/*
 * Turns values into JSON text and joins that text into objects and arrays. An Object keeps each
 * value as finished JSON, so the text that array or another Object's str returns can be nested
 * through raw, which checks nothing itself. str then lays out the fields in the order they were
 * added.
 */
#include "app/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vresk::json {

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string number(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[32];
    // to_chars writes no terminating null, so the end of the text comes from r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

Object& Object::raw(std::string_view key, std::string_view jsonText) {
    fields_.emplace_back(std::string(key), std::string(jsonText));
    return *this;
}

std::string Object::str(int indent) const {
    if (fields_.empty()) return "{}";
    const std::string pad(static_cast<size_t>(indent) + 2, ' ');
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        out += i ? "," : "";
        if (indent >= 0) out += "\n" + pad;
        out += quote(fields_[i].first) + (indent >= 0 ? ": " : ":");
        // Nested objects and arrays are re-indented line by line.
        std::string value = fields_[i].second;
        if (indent >= 0) {
            // quote escapes line breaks inside strings, so a raw one here is layout: with a pad of
            // 2, a nested line indented by 2 moves to 4.
            for (size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 1))
                value.insert(at + 1, pad), at += pad.size();
        }
        out += value;
    }
    if (indent >= 0) out += "\n" + std::string(static_cast<size_t>(indent), ' ');
    return out + "}";
}

std::string array(const std::vector<std::string>& jsonItems) {
    std::string out = "[";
    for (size_t i = 0; i < jsonItems.size(); ++i) out += (i ? ", " : "") + jsonItems[i];
    return out + "]";
}

} // namespace vresk::json
