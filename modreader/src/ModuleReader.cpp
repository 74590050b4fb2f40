/*
 * Tells a module's format from its leading bytes and passes it to the ELF or PE reader. The path
 * overload of readModule loads the whole file into memory first and then calls the span overload;
 * readPropertyList goes one step further and parses the pipl bytes that come back.
 */
#include "Bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace modreader {

using detail::Bytes;

ModuleInfo readModule(std::span<const uint8_t> bytes, const std::string& name) {
    Bytes file(bytes, name);
    // contains() guards the indexing: a file too short for one signature falls through to the next
    // test and then to fail().
    if (file.contains(0, 4) && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
        bytes[3] == 'F')
        return detail::readElf(file);
    if (file.contains(0, 2) && bytes[0] == 'M' && bytes[1] == 'Z') return detail::readPe(file);
    file.fail("not a module file (neither ELF nor PE)");
}

ModuleInfo readModule(const std::string& path) {
    // A pipe or a device would be read until it ends, which may be never.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    // A missing path or a directory passes this test and is reported by the open or the read
    // below.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
        !std::filesystem::is_directory(status))
        throw ModuleError(path + ": is not a regular file (a pipe, a device or a socket); a module is a file");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw ModuleError(path + ": cannot open the file: " + std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end and on an error; only the stream knows which, so ask before
    // closing it.
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) throw ModuleError(path + ": cannot read the file");
    return readModule(bytes, path);
}

PropertyList readPropertyList(const std::string& path) {
    ModuleInfo info = readModule(path);
    if (info.pipl.empty()) throw ModuleError(path + ": the module carries no property list");
    try {
        return parsePropertyList(info.pipl);
    } catch (const ModuleError& e) {
        // The parser sees only bytes, so the path is added here.
        throw ModuleError(path + ": " + e.what());
    }
}

std::string fourCCText(uint32_t code) {
    std::string text;
    // Most significant byte first: 0x6B696E64 gives "kind".
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((code >> shift) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

} // namespace modreader
