// A small disk of a test's own: a tmpfs mounted for the test and unmounted
// after it, to fill up on purpose. Mounting needs root; elsewhere mounted()
// is false and the test skips.
#pragma once

#include "support/Files.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vresk::testing {

class SmallDisk {
public:
    // `size` as tmpfs takes it: "64k", "2m".
    explicit SmallDisk(const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Fills the disk until `free` bytes are left (throws when fewer are).
    void leave(std::uintmax_t free);
    void makeRoom();
    // The names on the disk, sorted, the filler left out.
    std::vector<std::string> entries() const;

private:
    TempFolder folder_;
    std::filesystem::path path_;
    bool mounted_ = false;
};

} // namespace vresk::testing
