// The framing of a child's lines, the same on every system.
#include "simhost/ChildProcess.h"

#include "ChildMarks.h"

#include <random>

namespace simhost {

NoteChannel::NoteChannel() {
    // 128 bits from the system's source: no module could guess them.
    std::random_device source;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        const unsigned v = source();
        for (int b = 0; b < 4; ++b) key_ += hex[(v >> (b * 4)) & 0xF];
    }
}

std::string NoteChannel::frame(std::string_view text) const {
    std::string out;
    out.reserve(key_.size() + text.size() + 2);
    out += key_;
    out += ' ';
    for (char c : text) out += c == '\n' ? ' ' : c;
    out += '\n';
    return out;
}

std::optional<std::string> NoteChannel::open(std::string_view line) const {
    if (key_.empty() || line.size() <= key_.size() || line.compare(0, key_.size(), key_) != 0 ||
        line[key_.size()] != ' ')
        return std::nullopt;
    return std::string(line.substr(key_.size() + 1));
}

void childHostFault(std::string_view what) { childNote(std::string(detail::FaultMark) + std::string(what)); }

} // namespace simhost
