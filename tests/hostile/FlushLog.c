/* Preloaded into vresk by the flush-order test: writes one line per flush and
 * rename to the file named by VRESK_FLUSH_LOG, so that the test sees the calls
 * the system got, in their order:
 *   fsync PATH         (fdatasync too; PATH is what the descriptor has open)
 *   rename FROM TO
 * Each line goes out in one write to a file opened for appending, so lines of
 * threads and of a forked child do not mix. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void logLine(const char* verb, const char* a, const char* b) {
    const char* to = getenv("VRESK_FLUSH_LOG");
    if (!to) return;
    char line[3 * PATH_MAX];
    const int n = b ? snprintf(line, sizeof line, "%s %s %s\n", verb, a, b) : snprintf(line, sizeof line, "%s %s\n", verb, a);
    if (n <= 0 || (size_t)n >= sizeof line) return;
    const int fd = open(to, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) < 0) {
        /* nothing to be done: the test then misses the line */
    }
    close(fd);
}

static void logFd(const char* verb, int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n < 0 ? 0 : n] = '\0';
    logLine(verb, n < 0 ? "?" : path, NULL);
}

/* A path relative to a folder descriptor, as the test compares them. */
static const char* atPath(int dirfd, const char* path, char* buffer, size_t size) {
    if (path[0] == '/' || dirfd == AT_FDCWD) return path;
    char link[64], folder[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, folder, sizeof folder - 1);
    if (n < 0) return path;
    folder[n] = '\0';
    snprintf(buffer, size, "%s/%s", folder, path);
    return buffer;
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "fsync");
    logFd("fsync", fd);
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "fdatasync");
    logFd("fsync", fd);
    return real(fd);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "rename");
    const int r = real(from, to);
    if (r == 0) logLine("rename", from, to);
    return r;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "renameat");
    const int r = real(fromDir, from, toDir, to);
    char a[2 * PATH_MAX], b[2 * PATH_MAX];
    if (r == 0) logLine("rename", atPath(fromDir, from, a, sizeof a), atPath(toDir, to, b, sizeof b));
    return r;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "renameat2");
    const int r = real(fromDir, from, toDir, to, flags);
    char a[2 * PATH_MAX], b[2 * PATH_MAX];
    if (r == 0) logLine("rename", atPath(fromDir, from, a, sizeof a), atPath(toDir, to, b, sizeof b));
    return r;
}
