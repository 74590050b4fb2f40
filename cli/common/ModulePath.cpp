#include "common/Commands.h"

#include <kestrix/KestrixHost.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vresk {

std::filesystem::path defaultModulePath() {
    std::filesystem::path exe;
#if defined(_WIN32)
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    if (n > 0 && n < std::size(buffer)) exe = std::filesystem::path(std::wstring(buffer, n));
#else
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    const std::filesystem::path folder = exe.empty() ? std::filesystem::current_path() : exe.parent_path();
    return folder / (std::string("Vresk") + KX_MODULE_EXTENSION);
}

} // namespace vresk
