// The property list exactly as the host reads it, written out property by
// property, independently of the effect's own builder. Keys and vendor appear
// as they lie on disk (characters reversed).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace expected {

struct Property {
    const char* diskKey;
    size_t offset;       // of the property's first byte in the list
    int32_t length;      // what the length field says
    std::string data;    // the data and its zero fill, as on disk
};

inline std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(char(v));
    return s;
}

inline std::string le32(uint32_t v) {
    return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

inline std::vector<Property> properties(const std::string& url) {
    std::string urlData = char(url.size()) + url;
    while (urlData.size() % 4) urlData.push_back('\0');
    const std::string vresk = "\x08QN Vresk" + std::string(3, '\0');
    return {
        {"dnik", 10, 4, "TKFe"},
        {"eman", 30, 12, vresk},
        {"gtac", 58, 8, "\x07" "Distort"},
        {"4668", 82, 12, "MainEntry" + std::string(3, '\0')},
        {"RVPe", 110, 4, bytes({2, 0, 0, 0})},
        {"RVSe", 130, 4, bytes({13, 0, 28, 0})},
        {"REVe", 150, 4, bytes({0x00, 0x06, 0x0D, 0x00})},
        {"FNIe", 170, 2, bytes({0, 0, 0, 0})}, // length 2, two fill bytes not counted
        {"OLGe", 190, 4, bytes({0x40, 0x00, 0x00, 0x02})},
        {"2LGe", 210, 4, bytes({0x00, 0x14, 0x00, 0x08})},
        {"ANMe", 230, 12, vresk},
        {"LFxk", 258, 4, bytes({0, 0, 0, 0})},
        {"LRUe", 278, int32_t(urlData.size()), urlData},
    };
}

// The whole list; checks on the way that the offsets above are self-consistent.
inline std::string list(const std::string& url) {
    std::string out = bytes({1, 0, 0, 0, 0, 0, 13, 0, 0, 0});
    for (const Property& p : properties(url)) {
        if (out.size() != p.offset) throw std::logic_error(std::string("expected offset of ") + p.diskKey);
        out += "RZT5";
        out += p.diskKey;
        out += le32(0);
        out += le32(uint32_t(p.length));
        out += p.data;
    }
    if (out.size() != 294 + properties(url).back().data.size()) throw std::logic_error("expected size");
    return out;
}

} // namespace expected
