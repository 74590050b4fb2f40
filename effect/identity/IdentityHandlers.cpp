// CmdAbout and CmdGlobalSetup: constant data into the host's output record.
#include "identity/IdentityHandlers.h"

#include "identity/Identity.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace vresk {
namespace {

template <size_t A, size_t B, size_t C>
constexpr std::array<char, A + B + C - 2> concat(const char (&a)[A], const char (&b)[B], const char (&c)[C]) {
    std::array<char, A + B + C - 2> out{};
    size_t at = 0;
    for (size_t i = 0; i + 1 < A; ++i) out[at++] = a[i];
    for (size_t i = 0; i + 1 < B; ++i) out[at++] = b[i];
    for (size_t i = 0; i + 1 < C; ++i) out[at++] = c[i];
    return out;
}

// The notice line, an empty line, then the description.
constexpr auto aboutTail = concat(identity::noticeLine, "\r\r", identity::description);

} // namespace

KxErr writeAboutText(const HostInput* in, HostOutput* out) {
    std::array<char, MessageTextSize> text{};
    // What the host left in the field is appended; it is read no further than
    // the field's end even if the host did not terminate it.
    const int hostLength = int(strnlen(out->messageText, sizeof out->messageText));
    // snprintf cuts at the buffer's end; whatever would pass 255 characters is lost.
    std::snprintf(text.data(), text.size(), "%s\r%s, v%d.%d  (%s)\r%s%.*s", identity::productFamily,
                  identity::displayName, int(identity::majorVersion), int(identity::minorVersion),
                  identity::platformTag, aboutTail.data(), hostLength, out->messageText);
    text[MessageTextSize - 1] = '\0';
    // The composed text replaces the field; the host formats it into place.
    in->utils->formatText(out->messageText, "%s", text.data());
    return 0;
}

KxErr globalSetup(HostOutput* out) {
    out->effectVersion = identity::effectVersion;
    // Bits the host set stay set.
    out->capabilityFlags |= identity::capabilityFlags;
    out->capabilityFlags2 |= identity::capabilityFlags2;
    return 0;
}

} // namespace vresk
