/*
 * Reads, writes and searches the files and text that tests check, and gives a test a folder that
 * lives as long as its object. The file helpers raise no error of their own: a file that cannot be
 * opened reads as empty. The JSON lookup is a plain text search, not a parser, so it takes the
 * first match at any depth.
 */
#include "support/Files.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace vresk::testing {

std::string statsField(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    // Skips the key, its two quotes and the colon. In {"n": 5} the match is at 1, so the value is
    // looked for from 5 on.
    at += key.size() + 3;
    while (at < json.size() && json[at] == ' ') ++at;
    if (at < json.size() && json[at] == '"') {
        const size_t end = json.find('"', at + 1);
        return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
    }
    // Cut at the first closing bracket, so the array must be flat.
    if (at < json.size() && json[at] == '[') {
        const size_t end = json.find(']', at);
        return end == std::string::npos ? std::string() : json.substr(at, end - at + 1);
    }
    const size_t end = json.find_first_of(",\n}", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Resumes after each match, so "aa" occurs twice in "aaaa". The part must not be empty, or the
// search would never move on.
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TempFolder::TempFolder() : TempFolder(std::string()) {}

TempFolder::TempFolder(const std::string& name) {
    // Tests run in parallel processes: a random part and a counter keep their folders apart.
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vresk-test-" + (name.empty() ? std::string() : name + "-") + std::to_string(rd()) + "-" +
             std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // A test may have made the folder read-only, which would keep its entries from being deleted.
    // The error codes keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempFolder::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vresk::testing
