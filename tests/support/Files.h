// Files for tests: a fresh folder per test, whole files read and written, and
// the text checks every test of output makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vresk::testing {

// The whole file, as bytes in a string (empty when it cannot be read).
std::string slurp(const std::filesystem::path& path);
std::vector<uint8_t> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

bool contains(const std::string& text, const std::string& part);
// How often `part` occurs in `text`, not overlapping.
size_t countOf(const std::string& text, const std::string& part);

// A field of a JSON line, as text: the first `"key":` and what follows it
// up to the next comma, newline or brace (a string without its quotes, an
// array whole).
std::string statsField(const std::string& json, const std::string& key);

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes (read-only entries included).
class TempFolder {
public:
    TempFolder();
    // `name` goes into the folder's name, to tell the tests' folders apart.
    explicit TempFolder(const std::string& name);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

} // namespace vresk::testing
