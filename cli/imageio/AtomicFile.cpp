#include "imageio/AtomicFile.h"

#include "imageio/ImageFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vresk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TempSuffix = ".vtmp";
constexpr std::size_t RandomLetters = 6;
// Names longer than this do not fit in a folder entry once decorated.
constexpr std::size_t NameMax = 255;
constexpr std::size_t Decoration = 1 + 1 + RandomLetters + TempSuffix.size();

// The temporary files this process has open, so that a signal can remove them.
// Committing holds the lock around the rename; abandonAll() takes it for good.
std::mutex registryMutex;
std::set<fs::path>& registry() {
    static std::set<fs::path> files;
    return files;
}

std::string errnoText(int code) { return std::strerror(code); }

// The part of a temporary name that names its target: the file name, cut short
// enough (at a character boundary) for the decoration to fit.
std::string stemFor(const fs::path& target) {
    std::string name = target.filename().string();
    if (name.size() + Decoration > NameMax) {
        std::size_t keep = NameMax - Decoration;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name.resize(keep);
    }
    return "." + name + "~";
}

std::string randomLetters() {
    static std::mutex m;
    static std::mt19937_64 engine{std::random_device{}() ^
                                  static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::lock_guard lock(m);
    std::string out;
    for (std::size_t i = 0; i < RandomLetters; ++i) out += letters[engine() % (sizeof letters - 1)];
    return out;
}

// Follows symbolic links from `path` to the file they end at (which may not
// exist yet); at most 40 steps, as the system does.
fs::path followLinks(fs::path path, const fs::path& shown) {
    for (int step = 0; step < 40; ++step) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) throw ImageError(filePrefix(shown) + "cannot be written: " + ec.message());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    throw ImageError(filePrefix(shown) + "cannot be written: too many levels of symbolic links");
}

#if defined(_WIN32)
int openExclusive(const fs::path& path, int mode) {
    return _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, mode);
}
#else
// A write lock on the whole file, owned by the open file description: held as
// long as the descriptor is open, by a stopped process too; false when
// another holds one.
bool lockWhole(int fd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// The new file is locked before it has a name: made unnamed, locked, then
// linked in. A writer stopped (Ctrl-Z, a farm's SIGSTOP) between a named
// open and its lock would leave a file that another run's clean-up takes for a
// dead writer's. Where the file system makes no unnamed files (NFS), the name
// comes first and the lock at once after.
int openExclusive(const fs::path& path, int mode) {
#if defined(O_TMPFILE)
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (unnamed >= 0) {
        (void)lockWhole(unnamed);
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return unnamed;
        const int e = errno;
        ::close(unnamed);
        if (e == EEXIST) {
            errno = EEXIST;
            return -1;
        }
        // No /proc to link it through: the named way below says what else failed.
    }
#endif
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) (void)lockWhole(fd);
    return fd;
}
#endif

// Flushes a file's data (or a folder's entries) to the disk.
void syncPath(const fs::path& path, bool folder, const fs::path& shown) {
#if defined(_WIN32)
    if (folder) return; // Windows has no flush of a folder; the rename writes through
    const int fd = _wopen(path.c_str(), _O_RDWR | _O_BINARY);
    if (fd < 0 || _commit(fd) != 0) {
        const int e = errno;
        if (fd >= 0) _close(fd);
        throw ImageError(filePrefix(shown) + "cannot be written: " + errnoText(e));
    }
    _close(fd);
#else
    const int fd = ::open(path.empty() ? "." : path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) throw ImageError(filePrefix(shown) + "cannot be written: " + errnoText(errno));
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        // Some file systems cannot flush a folder; the rename stands there as it is.
        if (!(folder && (e == EINVAL || e == ENOTSUP)))
            throw ImageError(filePrefix(shown) + "cannot be written: " + errnoText(e));
        return;
    }
    ::close(fd);
#endif
}

bool writeBitSet(fs::perms p) {
    return (p & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
}

} // namespace

namespace {

struct Replacing {
    fs::path resolved;
    bool exists = false;
    int mode = 0666;
#if !defined(_WIN32)
    uid_t owner = 0;
    gid_t group = 0;
    bool throughLink = false;
#endif
};

#if !defined(_WIN32)
// Whether a file this process makes can be given `owner` and `group`.
bool canGive(uid_t owner, gid_t group) {
    if (::geteuid() == 0) return true;
    if (owner != ::geteuid()) return false;
    if (group == ::getegid()) return true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(0, n), group) != groups.begin() + std::max(0, n);
}
#endif

// What writing `target` would replace, or ImageError when it must not.
Replacing whatIsReplaced(const fs::path& target) {
    if (target.filename().empty()) throw ImageError(filePrefix(target) + "is not a file name");
    if (target.filename().string().size() > NameMax)
        throw ImageError(filePrefix(target) + "cannot be written: the name is longer than a folder holds (" +
                         std::to_string(NameMax) + " bytes)");
    Replacing r;
    r.resolved = followLinks(target, target);
    std::error_code ec;
    const fs::file_status status = fs::status(r.resolved, ec);
    if (fs::is_directory(status)) throw ImageError(filePrefix(target) + "is a folder");
    r.exists = fs::exists(status);
    if (!r.exists) return r;
    if (!fs::is_regular_file(status))
        throw ImageError(filePrefix(target) + "is not a regular file; it is not replaced");
    if (!writeBitSet(status.permissions()))
        throw ImageError(filePrefix(target) + "is read-only; it is not overwritten");
#if !defined(_WIN32)
    if (::access(r.resolved.c_str(), W_OK) != 0)
        throw ImageError(filePrefix(target) + "is not writable by you; it is not overwritten");
#endif
    r.mode = static_cast<int>(status.permissions() & fs::perms::mask);
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(r.resolved.c_str(), &st) == 0) {
        r.owner = st.st_uid;
        r.group = st.st_gid;
    }
    // Written through a link, the file is someone's on purpose: it keeps its
    // owner and group, or is refused. A file replaced under its own name
    // takes the writer's where they cannot be kept, as with any writer that
    // renames.
    r.throughLink = r.resolved != target;
    if (r.throughLink && !canGive(r.owner, r.group))
        throw ImageError(filePrefix(target) + "is a link to a file of user " + std::to_string(r.owner) + " and group " +
                         std::to_string(r.group) + ", which a file you write cannot keep; it is not overwritten");
#endif
    return r;
}

} // namespace

void AtomicFile::checkReplaceable(const fs::path& target) { (void)whatIsReplaced(target); }

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
    const Replacing r = whatIsReplaced(target_);
    resolved_ = r.resolved;
    [[maybe_unused]] const bool replacing = r.exists; // the bits are set apart from the umask on POSIX only
    const int mode = r.mode;

    const fs::path folder = resolved_.parent_path();
    const std::string stem = stemFor(resolved_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = (folder.empty() ? fs::path(".") : folder) / (stem + randomLetters() + std::string(TempSuffix));
        // Created and registered under the lock, so that a signal's clean-up sees it.
        std::lock_guard lock(registryMutex);
        const int fd = openExclusive(candidate, mode);
        if (fd >= 0) {
#if !defined(_WIN32)
            // The bits of the file replaced, whatever the umask says.
            if (replacing && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
                const int e = errno;
                ::close(fd);
                ::unlink(candidate.c_str());
                throw ImageError(filePrefix(target_) + "cannot be written: " + errnoText(e));
            }
            // The new file takes the old one's owner and group (root writing
            // through a link to someone's file, or a file of a shared group);
            // where this user may not give them, the file is not replaced.
            struct stat made {};
            if (replacing && ::fstat(fd, &made) == 0 && (made.st_uid != r.owner || made.st_gid != r.group) &&
                ::fchown(fd, r.owner, r.group) != 0 && r.throughLink) {
                ::close(fd);
                ::unlink(candidate.c_str());
                throw ImageError(filePrefix(target_) + "belongs to user " + std::to_string(r.owner) + " and group " +
                                 std::to_string(r.group) +
                                 ", which a new file of yours cannot keep; it is not overwritten");
            }
            // A change of owner clears set-id bits: the replaced file's mode once more.
            if (replacing && (made.st_uid != r.owner || made.st_gid != r.group))
                (void)::fchmod(fd, static_cast<mode_t>(mode));
            // Kept open, locked (since openExclusive), until the file is
            // committed or removed: what tells another run's clean-up that this
            // writer lives. A file system without locks leaves the age alone to decide.
            lockFd_ = fd;
#else
            _close(fd);
#endif
            registry().insert(candidate);
            temp_ = std::move(candidate);
            return;
        }
        if (errno != EEXIST) throw ImageError(filePrefix(target_) + "cannot be written: " + errnoText(errno));
    }
    throw ImageError(filePrefix(target_) + "cannot be written: no free temporary name");
}

AtomicFile::~AtomicFile() {
    if (!committed_ && !temp_.empty()) {
        std::lock_guard lock(registryMutex);
        std::error_code ec;
        fs::remove(temp_, ec);
        registry().erase(temp_);
    }
#if !defined(_WIN32)
    // Removed first, unlocked after: no clean-up finds it unlocked and there.
    if (lockFd_ >= 0) ::close(lockFd_);
#endif
}

void AtomicFile::commit() {
    if (committed_) return;
    syncPath(temp_, false, target_);
    {
        std::lock_guard lock(registryMutex);
        std::error_code ec;
        fs::rename(temp_, resolved_, ec);
        if (ec) throw ImageError(filePrefix(target_) + "cannot be written: " + ec.message());
        registry().erase(temp_);
        committed_ = true;
    }
#if !defined(_WIN32)
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
#endif
    syncPath(resolved_.parent_path(), true, target_);
}

bool AtomicFile::isTemporaryName(std::string_view name) {
    if (name.size() < Decoration || name.front() != '.') return false;
    if (name.substr(name.size() - TempSuffix.size()) != TempSuffix) return false;
    const std::string_view letters = name.substr(name.size() - TempSuffix.size() - RandomLetters, RandomLetters);
    if (name[name.size() - TempSuffix.size() - RandomLetters - 1] != '~') return false;
    for (char c : letters)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

int AtomicFile::removeStale(const fs::path& folder, std::chrono::seconds olderThan) {
    int removed = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!isTemporaryName(name)) continue;
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        const auto written = it->last_write_time(e2);
        if (e2 || now - written < olderThan) continue;
        {
            std::lock_guard lock(registryMutex);
            if (registry().count(it->path())) continue;
        }
#if !defined(_WIN32)
        // Its writer may be stopped (Ctrl-Z, a farm's SIGSTOP) and not gone:
        // only a lock no one holds proves that. Held across the removal.
        const int fd = ::open(it->path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (!lockWhole(fd)) {
            ::close(fd);
            continue;
        }
        if (fs::remove(it->path(), e2)) ++removed;
        ::close(fd);
#else
        if (fs::remove(it->path(), e2)) ++removed;
#endif
    }
    return removed;
}

void AtomicFile::removeTemporariesOf(const fs::path& target) {
    fs::path resolved;
    try {
        resolved = followLinks(target, target);
    } catch (const ImageError&) {
        return;
    }
    const std::string stem = stemFor(resolved);
    std::error_code ec;
    const fs::path folder = resolved.parent_path().empty() ? fs::path(".") : resolved.parent_path();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (isTemporaryName(name) && name.size() == stem.size() + RandomLetters + TempSuffix.size() &&
            name.compare(0, stem.size(), stem) == 0) {
            std::error_code e2;
            fs::remove(it->path(), e2);
        }
    }
}

void AtomicFile::abandonAll() noexcept {
    registryMutex.lock(); // never given back: the process is ending
    for (const fs::path& p : registry()) {
#if defined(_WIN32)
        _wunlink(p.c_str());
#else
        ::unlink(p.c_str());
#endif
    }
    registry().clear();
}

bool AtomicFile::samePlace(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) {
        const bool same = fs::equivalent(a, b, ec);
        if (!ec) return same;
    }
    try {
        const fs::path ra = fs::weakly_canonical(followLinks(a, a), ec);
        const fs::path rb = fs::weakly_canonical(followLinks(b, b), ec);
        return !ra.empty() && ra == rb;
    } catch (const ImageError&) {
        return false;
    }
}

} // namespace vresk
