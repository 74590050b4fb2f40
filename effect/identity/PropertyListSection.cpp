// The Linux module carries the property list in a section of its own, where a
// host reads it from the file as it reads the resource of the Windows DLL. The
// Windows build takes the same bytes into its resource instead.
#if !defined(_WIN32)

#include "identity/PropertyListData.h"

#include "kestrix/KestrixHost.h"

namespace vresk::identity {

// used + retain: nothing references it, yet the linker must keep it. No
// AddressSanitizer redzone: clang would pad the section past the list with it.
#if defined(__clang__)
[[clang::no_sanitize("address")]]
#endif
[[gnu::used, gnu::retain, gnu::section(KX_PIPL_ELF_SECTION)]]
constinit const std::array<uint8_t, piplSize> piplSection = piplBytes;

} // namespace vresk::identity

#endif
