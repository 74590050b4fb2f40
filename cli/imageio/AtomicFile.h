// A file that appears under its name only once it is complete: written to a
// temporary file in the same folder and renamed over the target at the end.
#pragma once

#include <filesystem>

namespace vresk {

class AtomicFile {
public:
    // Creates the temporary file; throws ImageError naming `target` on failure.
    explicit AtomicFile(std::filesystem::path target);
    ~AtomicFile(); // removes the temporary file unless committed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    const std::filesystem::path& tempPath() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    // Renames the temporary file over the target; throws ImageError on failure.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    bool committed_ = false;
};

} // namespace vresk
