/*
 * Loads a module into the process and looks up its symbols, through LoadLibraryExW on Windows and
 * dlopen elsewhere. Separately, it can explain in words why a file is unsuitable, by reading the
 * first 512 bytes and comparing their format and machine with this build's. That check loads
 * nothing and shares no state with the loader, so either can be used without the other. An open
 * library owns its system handle until it is destroyed, and a failed open gives a null pointer and
 * fills in the caller's error text.
 */
#include "DynamicLibrary.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace simhost::detail {

namespace {

// The two formats number machines differently, so `pe` picks the table: x86-64 is 0x8664 in PE but
// 62 in ELF. A number in neither list is shown as it is, in hex for PE and decimal for ELF.
std::string machineName(uint16_t machine, bool pe) {
    if (pe) {
        switch (machine) {
        case 0x8664: return "x86-64";
        case 0x014C: return "32-bit x86";
        case 0xAA64: return "ARM64";
        case 0x01C4: return "32-bit ARM";
        default: return "machine 0x" + [&] { char b[8]; std::snprintf(b, sizeof b, "%04X", machine); return std::string(b); }();
        }
    }
    switch (machine) {
    case 62: return "x86-64";
    case 3: return "32-bit x86";
    case 183: return "ARM64 (aarch64)";
    case 40: return "32-bit ARM";
    case 243: return "RISC-V";
    case 21: return "64-bit PowerPC";
    case 22: return "IBM Z (s390x)";
    default: return "machine " + std::to_string(machine);
    }
}

// The machine this build runs modules for, in each format's numbering.
#if defined(_WIN32)
#if defined(_M_X64) || defined(__x86_64__)
constexpr uint16_t NativePe = 0x8664;
#elif defined(_M_ARM64) || defined(__aarch64__)
constexpr uint16_t NativePe = 0xAA64;
#else
constexpr uint16_t NativePe = 0;
#endif
#else
#if defined(__x86_64__)
constexpr uint16_t NativeElf = 62;
#elif defined(__aarch64__)
constexpr uint16_t NativeElf = 183;
#else
// Zero switches the machine comparison in loadProblem() off, so a build for another processor
// leaves that decision to the loader.
constexpr uint16_t NativeElf = 0;
#endif
#endif

} // namespace

// An empty result means only that no problem was found here; the load itself can still fail. The
// error_code overloads keep file system errors from throwing.
std::string loadProblem(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return "is a folder, not a module file";
    if (!std::filesystem::exists(path, ec)) return "no such module file";
    // Read, a pipe or a device could block for ever.
    if (!std::filesystem::is_regular_file(path, ec)) return "is not a regular file (a pipe, a device or a socket)";
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    unsigned char head[512] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    // Both readers take little-endian values and give 0 for a field that runs past the bytes
    // actually read, so a short file cannot expose the unread part of the array.
    auto u16 = [&](std::size_t at) { return at + 2 <= got ? uint16_t(head[at] | head[at + 1] << 8) : uint16_t(0); };
    auto u32 = [&](std::size_t at) {
        return at + 4 <= got ? uint32_t(head[at]) | uint32_t(head[at + 1]) << 8 | uint32_t(head[at + 2]) << 16 |
                                   uint32_t(head[at + 3]) << 24
                             : 0u;
    };
    // The minimum sizes cover the fields used below: the ELF machine ends at byte 19, and the PE
    // header's offset fills bytes 60 to 63.
    const bool elf = got >= 20 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    const bool pe = got >= 64 && head[0] == 'M' && head[1] == 'Z';
    if (!elf && !pe) return "is not a module file (neither ELF nor PE)";
#if defined(_WIN32)
    if (elf)
        return "is a Linux module (ELF); this Windows build loads Windows modules (DLLs): "
               "use the Linux build of vresk for it";
    const uint32_t peAt = u32(0x3C);
    // With a PE header at 0x80, the signature is at 0x80 and the machine at 0x84. A header beyond
    // the 512 bytes read is not judged, and the loader decides.
    if (peAt + 6 <= got && u32(peAt) == 0x00004550) {
        const uint16_t machine = u16(peAt + 4);
        if (NativePe && machine != NativePe)
            return "is a Windows module for " + machineName(machine, true) + "; this host runs " +
                   machineName(NativePe, true) + " modules";
    }
#else
    if (pe) {
        const uint32_t peAt = u32(0x3C);
        // If the header is out of reach or its signature differs, the message names no machine.
        const bool known = peAt + 6 <= got && u32(peAt) == 0x00004550;
        const std::string what = known && u16(peAt + 4) == 0x8664 ? "a 64-bit Windows module (a DLL)"
                                 : known ? "a Windows module for " + machineName(u16(peAt + 4), true)
                                         : "a Windows module (a DLL)";
        return "is " + what + "; this Linux build cannot load it. Run it with the Windows build of vresk "
               "under Wine (wine vresk.exe ..., or scripts/wine-run.sh build/mingw/bin/vresk.exe ... "
               "in the source tree)";
    }
    if (head[4] != 2) return "is a 32-bit ELF module; this host loads 64-bit modules";
    // Byte 5 gives the file's byte order, and 1 is little-endian. A big-endian s390x module holds
    // 00 16 here, which is 22; read the other way it would be 5632.
    const uint16_t machine = head[5] == 1 ? u16(18) : uint16_t(head[18] << 8 | head[19]);
    if (NativeElf && machine != NativeElf)
        return "is a module for " + machineName(machine, false) + "; this host runs " +
               machineName(NativeElf, false) + " modules";
#endif
    (void)u16;
    return {};
}

#if defined(_WIN32)

namespace {

std::string lastErrorText() {
    // Taken first, because later system calls may overwrite it.
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
    // FormatMessageA allocated this text, so it is released with LocalFree once copied.
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& path, std::string& error) {
    // Altered search path: the module's own folder first, as a host loads plug-ins.
    // Windows defines that search only for a full path, so a relative one is made
    // full first.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec) {
        error = ec.message();
        return nullptr;
    }
    HMODULE h = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) {
        error = lastErrorText();
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(reinterpret_cast<void*>(h)));
}

// Addresses obtained from symbol() must not be used after this, since the module may be unmapped.
DynamicLibrary::~DynamicLibrary() { FreeLibrary(reinterpret_cast<HMODULE>(handle_)); }

void* DynamicLibrary::symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

#else

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& path, std::string& error) {
    // A bare file name would send dlopen searching the library path instead.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes a missing function fail here rather than at its first call in mid-run.
    // RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded later.
    void* h = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror() clears its message when read, so it is called once and the result kept.
        const char* e = dlerror();
        error = e ? e : "unknown dlopen error";
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(h));
}

DynamicLibrary::~DynamicLibrary() { dlclose(handle_); }

// Gives null for a name the module does not export, so check the result before casting and calling
// it.
void* DynamicLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

#endif

} // namespace simhost::detail
