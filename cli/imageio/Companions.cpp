/*
 * Locates shipped files from the running executable's folder, trying two places for each name. It
 * only builds and tests paths, so the one returned may not exist and the caller must handle a
 * failed open.
 */
#include "imageio/Companions.h"

#if defined(_WIN32)
#include <windows.h>

#include <iterator>
#endif

namespace vresk {

std::filesystem::path executableFolder() {
    std::filesystem::path exe;
#if defined(_WIN32)
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    // Zero means failure and a full buffer means a path cut short; either leaves `exe` empty,
    // which selects the current folder below.
    if (n > 0 && n < std::size(buffer)) exe = std::filesystem::path(std::wstring(buffer, n));
#else
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

std::filesystem::path companionFile(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path beside = folder / name;
    // Folds the ".." in the text alone: "/usr/bin" gives "/usr/lib/vresk".
    const std::filesystem::path installedFolder = (folder / ".." / "lib" / "vresk").lexically_normal();
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return beside;
    if (std::filesystem::exists(installedFolder / name, ec)) return installedFolder / name;
    if (std::filesystem::is_directory(installedFolder, ec)) return installedFolder / name;
    return beside;
}

std::filesystem::path companionFile(const std::string& name) { return companionFile(executableFolder(), name); }

} // namespace vresk
