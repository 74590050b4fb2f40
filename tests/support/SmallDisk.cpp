/*
 * Mounts a tmpfs on a subfolder of a temporary folder and uses up its space with one file named
 * filler. leave() writes that file, makeRoom() removes it and entries() hides it. The destructor
 * unmounts first; the folder member then deletes what is left.
 */
#include "support/SmallDisk.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <sys/mount.h>

namespace vresk::testing {

SmallDisk::SmallDisk(const std::string& size) : folder_("disk"), path_(folder_ / "disk") {
    std::filesystem::create_directory(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // Detached: a process that still has a file open there does not keep it.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallDisk::leave(std::uintmax_t free) {
    const std::uintmax_t available = std::filesystem::space(path_).available;
    if (available <= free)
        throw std::runtime_error("the small disk has " + std::to_string(available) + " bytes free, not more than " +
                                 std::to_string(free));
    // Real zero bytes are written because a hole would take no space on tmpfs. With 65536 bytes
    // available and 4096 to leave, the filler is 61440.
    std::ofstream(path_ / "filler", std::ios::binary) << std::string(available - free, '\0');
}

void SmallDisk::makeRoom() { std::filesystem::remove(path_ / "filler"); }

std::vector<std::string> SmallDisk::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        if (e.path().filename() != "filler") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vresk::testing
