// A file that appears under its name only once it is complete: written to a
// hidden temporary file in the same folder, flushed to the disk, and renamed over
// the target at the end; the folder is flushed after the rename.
//
// Replacing a file keeps its permission bits. A read-only file (no write bit) is
// refused, not replaced. A symbolic link is written through: its target gets the
// new content and the link stays. A file with other hard links is replaced under
// this name only; the other names keep the old content, as with any writer that
// renames. Temporary names are "." + the name (shortened when long) + "~" + six
// letters and digits + ".vtmp", so that a later run can tell them for its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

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
    // Flushes the temporary file, renames it over the target and flushes the
    // folder; throws ImageError on any failure, the temporary file then removed.
    void commit();

    // Throws the ImageError the constructor would for `target` (a folder, a
    // read-only file), making nothing: to refuse before any work.
    static void checkReplaceable(const std::filesystem::path& target);
    // Whether `name` is one of our temporary names.
    static bool isTemporaryName(std::string_view name);
    // Removes our temporary files in `folder` not written to for `olderThan`
    // whose writer is provably gone: what runs that were killed left. Every
    // writer holds a lock on its temporary file for the file's whole life (an
    // open file description lock, which a stopped process keeps holding and
    // which NFSv4, NFSv3 with lockd, CephFS and Lustre carry between the
    // machines sharing a folder); a file whose lock cannot be taken is left.
    // The age is kept as well, for file systems that keep locks to one
    // machine (NFS mounted with nolock). Returns how many went.
    static int removeStale(const std::filesystem::path& folder, std::chrono::seconds olderThan);
    // Removes every temporary file of `target`, of any age: after the process
    // that was writing it has been stopped.
    static void removeTemporariesOf(const std::filesystem::path& target);
    // Removes every temporary file this process still has open and keeps any
    // other from being committed: for a process about to end on a signal.
    static void abandonAll() noexcept;
    // Whether writing `a` would write the file `b` (links followed).
    static bool samePlace(const std::filesystem::path& a, const std::filesystem::path& b);

private:
    int lockFd_ = -1; // holds the lock that says the temporary file's writer lives
    std::filesystem::path target_;   // as given, for messages
    std::filesystem::path resolved_; // what is replaced: links followed
    std::filesystem::path temp_;
    bool committed_ = false;
};

} // namespace vresk
