// Programs run with an argument vector, never through a shell.
#include "common/Errors.h"
#include "common/Values.h"
#include "farm/Farm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program and gathers its output and exit code. runProgram spawns it with stdin from
// /dev/null and both outputs on pipes, polls the pipes until they close, hands each stdout line to
// a callback as it arrives, then waits for the exit status. Pipe and SpawnActions clean up in
// their destructors, so a failed start leaves no descriptor open.
extern char** environ;

namespace vresk::farm {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0) throw Failure(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        // Marks the end as closed, so the destructor does not close a number that may by then
        // belong to another file.
        fd[i] = -1;
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

} // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& onLine) {
    if (argv.empty()) throw Failure("no program to run");
    Pipe out, err;
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, err.fd[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &spawn.actions, nullptr, args.data(), environ);
    if (failed == ENOENT)
        throw Failure("cannot run " + argv[0] + ": not found on PATH (is the scheduler's client installed?)");
    if (failed != 0) throw Failure("cannot run " + argv[0] + ": " + std::strerror(failed));
    // End of file comes only when no write end is open; if the parent kept these, the loop below
    // would not finish.
    out.closeEnd(1);
    err.closeEnd(1);

    ProgramResult result;
    std::string pending; // stdout not yet handed on as a line
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll ignores negative descriptors, so the finished stream no longer wakes it.
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (i == 1) {
                result.err.append(buffer, static_cast<size_t>(n));
                continue;
            }
            result.out.append(buffer, static_cast<size_t>(n));
            pending.append(buffer, static_cast<size_t>(n));
            // One read may bring several lines or part of one: from ab, a newline and cd, the
            // callback gets ab while cd waits in pending.
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                if (onLine) onLine(pending.substr(0, end));
        }
    }
    if (onLine && !pending.empty()) onLine(pending);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: a program killed by signal 9 gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return result;
}

} // namespace vresk::farm
