// fork() and a pipe; ChildProcessWindows.cpp starts the program again instead.
#if !defined(_WIN32)

#include "simhost/ChildProcess.h"
#include "simhost/CommandOutput.h"

#include "ChildMarks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace simhost {

namespace {
// The write end of the pipe to the parent, in a child; -1 elsewhere.
int noteFd = -1;
std::mutex noteMutex;
// The parent's one child, for the signal handler to pass signals on.
volatile pid_t childPid = 0;
volatile std::sig_atomic_t forwarded = 0;

using detail::CrashMark;
using detail::DoneMark;
using detail::FaultMark;
// The crash line goes out before whoever handled the signal before (a
// sanitizer, which then exits with a status of its own) or the default.
constexpr double CrashGraceSeconds = 30.0;
// The key of the run, in a child.
NoteChannel childChannel{std::string()};
// The memory limit put on this process, in a child.
std::uint64_t memoryLimit = 0;

// A sanitizer's shadow memory counts as the process's own: no limit fits it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

} // namespace

std::uint64_t childMemoryLimit() noexcept { return memoryLimit; }

bool inChild() noexcept { return noteFd >= 0; }

void childNote(std::string_view line) {
    if (noteFd < 0) return;
    const std::string text = childChannel.frame(line);
    std::lock_guard lock(noteMutex);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(noteFd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the parent is gone; the work carries on regardless
        p += n;
        left -= std::size_t(n);
    }
}

std::string signalName(int signal) {
    const char* abbrev = nullptr;
    switch (signal) {
    case SIGSEGV: abbrev = "SIGSEGV"; break;
    case SIGBUS: abbrev = "SIGBUS"; break;
    case SIGFPE: abbrev = "SIGFPE"; break;
    case SIGILL: abbrev = "SIGILL"; break;
    case SIGABRT: abbrev = "SIGABRT"; break;
    case SIGKILL: abbrev = "SIGKILL"; break;
    case SIGTERM: abbrev = "SIGTERM"; break;
    case SIGINT: abbrev = "SIGINT"; break;
    case SIGPIPE: abbrev = "SIGPIPE"; break;
    default: break;
    }
    const char* what = strsignal(signal);
    std::string out = abbrev ? abbrev : "signal " + std::to_string(signal);
    if (what) out += std::string(" (") + what + ")";
    return out;
}

bool childProcessesAvailable() noexcept { return true; }

namespace {

// A first signal is passed on for the work to stop itself and remove its
// temporary files; a child that has not ended this long after it (a module
// that ignores the signal) is killed.
constexpr double InterruptGraceSeconds = 1.0;
// Lines longer than this are no host's: the channel is being flooded.
constexpr std::size_t MaxLineBytes = std::size_t{1} << 20;

extern "C" void simhostPassSignalOn(int signal) {
    // A second one means it: a child that does not end on the first is killed.
    const bool again = forwarded != 0;
    forwarded = signal;
    if (childPid > 0) ::kill(childPid, again ? SIGKILL : signal);
}

constexpr int PassedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The parent's SIGINT, SIGTERM and SIGHUP go to the child while it runs.
class PassSignalsOn {
public:
    PassSignalsOn() {
        struct sigaction a {};
        a.sa_handler = &simhostPassSignalOn;
        sigemptyset(&a.sa_mask);
        for (std::size_t i = 0; i < std::size(PassedSignals); ++i) sigaction(PassedSignals[i], &a, &old_[i]);
    }
    ~PassSignalsOn() {
        for (std::size_t i = 0; i < std::size(PassedSignals); ++i) sigaction(PassedSignals[i], &old_[i], nullptr);
    }
    PassSignalsOn(const PassSignalsOn&) = delete;
    PassSignalsOn& operator=(const PassSignalsOn&) = delete;

private:
    struct sigaction old_[std::size(PassedSignals)] {};
};

// This process's children, read from /proc.
std::set<pid_t> childrenOfThisProcess() {
    std::set<pid_t> out;
    const pid_t self = ::getpid();
    bool listed = false;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* t = ::readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            const std::string file = std::string("/proc/self/task/") + t->d_name + "/children";
            if (FILE* f = std::fopen(file.c_str(), "re")) {
                listed = true;
                long pid = 0;
                while (std::fscanf(f, "%ld", &pid) == 1) out.insert(pid_t(pid));
                std::fclose(f);
            }
        }
        ::closedir(tasks);
    }
    if (listed) return out;
    // Kernels without the children files: every process's parent, from its stat.
    if (DIR* all = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(all)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string file = std::string("/proc/") + e->d_name + "/stat";
            FILE* f = std::fopen(file.c_str(), "re");
            if (!f) continue;
            char buf[512];
            const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[n] = 0;
            // "pid (name) state ppid": the name may hold spaces and parentheses.
            const char* close = std::strrchr(buf, ')');
            long parent = 0;
            char state = 0;
            if (close && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
                out.insert(pid_t(std::atol(e->d_name)));
        }
        ::closedir(all);
    }
    return out;
}

// While the child runs this process is a subreaper: whatever the child starts
// and leaves behind (a background job, a daemon that forked twice, a process
// that left the group) becomes this process's child once orphaned, and is
// ended with the child, so that nothing of a module outlives its run.
class Descendants {
public:
    Descendants() {
        int was = 0;
        if (::prctl(PR_GET_CHILD_SUBREAPER, &was) == 0) was_ = was;
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        before_ = childrenOfThisProcess();
    }
    ~Descendants() { ::prctl(PR_SET_CHILD_SUBREAPER, was_); }
    Descendants(const Descendants&) = delete;
    Descendants& operator=(const Descendants&) = delete;

    // Once the child is reaped: kills and reaps every orphan it left, and the
    // orphans those leave in turn.
    void endAll() {
        for (int round = 0; round < 1000; ++round) {
            std::vector<pid_t> left;
            for (pid_t p : childrenOfThisProcess())
                if (!before_.count(p)) left.push_back(p);
            if (left.empty()) return;
            for (pid_t p : left) ::kill(p, SIGKILL);
            for (pid_t p : left)
                while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
                }
        }
    }

private:
    std::set<pid_t> before_;
    int was_ = 0;
};

constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousCrashHandlers[std::size(CrashSignals)];

// The crash line, made before any crash: a signal handler may not allocate.
char crashLine[96];
std::size_t crashLineSize = 0; // up to where the signal number goes

extern "C" void simhostNoteChildCrash(int signal) {
    char line[sizeof crashLine + 4];
    std::size_t n = crashLineSize;
    std::memcpy(line, crashLine, n);
    // Signal numbers are small: two digits at most.
    if (signal >= 10) line[n++] = char('0' + signal / 10);
    line[n++] = char('0' + signal % 10);
    line[n++] = '\n';
    if (::write(noteFd, line, n) < 0) {
        // The parent is gone; nothing to tell.
    }
    for (std::size_t i = 0; i < std::size(CrashSignals); ++i)
        if (CrashSignals[i] == signal) sigaction(signal, &previousCrashHandlers[i], nullptr);
    // Delivered again once this returns: a fault by running again, a raise() now.
    ::raise(signal);
}

// An exception no one caught, in the child: when it is the machine's memory or
// thread limit, the host says so before the process ends, so that the parent
// does not blame the module.
[[noreturn]] void onTerminate() {
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            childHostFault("out of memory");
        } catch (const std::system_error& s) {
            childHostFault(s.code() == std::errc::resource_unavailable_try_again
                               ? std::string("a thread could not be started: ") + s.what()
                               : std::string(s.what()));
        } catch (...) {
        }
    }
    std::abort();
}

// vresk's standard output moves to a descriptor of its own, and descriptor 1
// becomes standard error: what a module prints is seen, but never enters what a
// program reads from vresk.
void keepOutputFromTheModule() {
    detail::setCommandOutputFd(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    if (::dup2(2, 1) < 0) {
        const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nowhere >= 0) {
            ::dup2(nowhere, 1);
            ::close(nowhere);
        }
    }
}

[[noreturn]] void runChild(const std::function<int()>& work, int fd, const NoteChannel& channel) {
    std::set_terminate(&onTerminate);
    // A reader that stops reading (`| head -1`) makes writes fail, not the
    // process die: vresk then says so itself, and nothing blames the module.
    std::signal(SIGPIPE, SIG_IGN);
    keepOutputFromTheModule();
    noteFd = fd;
    childChannel = channel;
    const std::string crash = channel.frame(CrashMark);
    crashLineSize = std::min(crash.size() - 1, sizeof crashLine); // without its newline
    std::memcpy(crashLine, crash.data(), crashLineSize);
    for (std::size_t i = 0; i < std::size(CrashSignals); ++i) {
        struct sigaction a {};
        a.sa_handler = &simhostNoteChildCrash;
        sigemptyset(&a.sa_mask);
        sigaction(CrashSignals[i], &a, &previousCrashHandlers[i]);
    }
    const int code = work();
    commandOutput().flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    childNote(std::string(DoneMark) + std::to_string(code));
    // Straight out, past static destructors and atexit handlers: the result is
    // known, and a module's handlers must not get to change how the process ends.
    ::_exit(code);
}

int openPidFd(pid_t pid) {
#if defined(SYS_pidfd_open)
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Whether the child has ended, leaving it to be reaped.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

} // namespace

namespace {

// The child, started with the write end of the pipe `fds` (which the parent
// then closes) and the memory limit: its pid.
pid_t startChild(const std::function<int()>& work, const int (&fds)[2], const NoteChannel& channel,
                 std::uint64_t memoryLimitBytes) {
    const pid_t parent = ::getpid();
    // Held back until the child's pid is known: a signal taken between the
    // fork and then would be passed on to no one.
    sigset_t passed, before;
    sigemptyset(&passed);
    for (int s : PassedSignals) sigaddset(&passed, s);
    pthread_sigmask(SIG_BLOCK, &passed, &before);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(std::string("cannot start a process: ") + std::strerror(e));
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Dies with the parent (the thread that forked it: the caller's), even
        // when the parent is killed outright.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        // The child takes these signals as the work sets them up.
        for (int s : PassedSignals) signal(s, SIG_DFL);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (memoryLimitBytes > 0 && !Sanitized) {
            // Soft and hard: the module cannot lift it again.
            const rlimit data{rlim_t(memoryLimitBytes), rlim_t(memoryLimitBytes)};
            if (::setrlimit(RLIMIT_DATA, &data) == 0) memoryLimit = memoryLimitBytes;
        }
        runChild(work, fds[1], channel);
    }
    childPid = pid;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(fds[1]);
    return pid;
}

// What the parent hears of its running child, and what it has done to it.
struct Watch {
    using Clock = std::chrono::steady_clock;

    Watch(pid_t child, const NoteChannel& key, const std::function<void(const std::string&)>& noted)
        : pid(child), channel(key), onNote(noted) {}

    const pid_t pid;
    const NoteChannel& channel;
    const std::function<void(const std::string&)>& onNote;
    Clock::time_point lastHeard = Clock::now();
    ChildEnd end;
    std::string pending;
    bool done = false, pipeOpen = true, tampered = false, killed = false;
    int doneCode = 0;
    int crashSignal = 0;
    bool timedOut = false;
    std::optional<Clock::time_point> interruptedAt;

    void kill() {
        if (!killed) ::kill(pid, SIGKILL);
        killed = true;
    }

    // Takes in what has arrived; false once something in it was not the host's.
    bool take(const char* data, std::size_t n) {
        pending.append(data, n);
        for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
            const std::optional<std::string> text = channel.open(std::string_view(pending).substr(0, at));
            pending.erase(0, at + 1);
            if (!text) return false;
            const std::string& line = *text;
            if (line.rfind(CrashMark, 0) == 0) {
                crashSignal = std::atoi(line.c_str() + CrashMark.size());
            } else if (line.rfind(DoneMark, 0) == 0) {
                done = true;
                doneCode = std::atoi(line.c_str() + DoneMark.size());
            } else if (line.rfind(FaultMark, 0) == 0) {
                end.fault = line.substr(FaultMark.size());
            } else {
                end.lastNote = line;
                if (onNote) onNote(line);
            }
        }
        // A line under way must begin with the key, and end in reason.
        const std::size_t k = std::min(pending.size(), channel.key().size());
        return pending.size() < MaxLineBytes && pending.compare(0, k, channel.key(), 0, k) == 0;
    }

    // What the child wrote before it ended is in the pipe; whatever it left
    // running may still hold the pipe open, so no waiting for its end.
    void drain(int notes) {
        if (!pipeOpen) return;
        ::fcntl(notes, F_SETFL, ::fcntl(notes, F_GETFL) | O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = ::read(notes, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0 && !take(buf, std::size_t(n))) {
                tampered = true;
                break;
            }
    }

    // How long to wait for the child's next word, in ms (-1: as long as it
    // takes); none when it has just been ended for running out of time.
    std::optional<int> nextWait(double timeoutSeconds, const std::function<bool()>& clockRuns, bool pidFd) {
        int waitMs = -1;
        // Once it has crashed, the end is known; what handles the crash (a
        // sanitizer's report, say) gets a while longer to finish.
        const double limit = crashSignal ? std::max(timeoutSeconds, CrashGraceSeconds) : timeoutSeconds;
        // The clock stops only while the host says it is at work of its own; a
        // child that can no longer say anything is not progressing.
        if (timeoutSeconds > 0 && !crashSignal && pipeOpen && clockRuns && !clockRuns()) {
            lastHeard = Clock::now();
            waitMs = 1000; // a note turns the clock back on
        } else if (timeoutSeconds > 0 && !killed) {
            const double left = limit - std::chrono::duration<double>(Clock::now() - lastHeard).count();
            if (left <= 0) {
                timedOut = true;
                kill();
                return std::nullopt;
            }
            // Polled again within the hour, however long the limit: no overflow.
            waitMs = int(std::min(left, 3600.0) * 1000.0) + 1;
        }
        if (interruptedAt && !killed) {
            const double left =
                InterruptGraceSeconds - std::chrono::duration<double>(Clock::now() - *interruptedAt).count();
            const int graceMs = std::max(1, int(left * 1000.0) + 1);
            waitMs = waitMs < 0 ? graceMs : std::min(waitMs, graceMs);
        }
        // Without a descriptor for the child's end, its end is looked for often.
        if (!pidFd) waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);
        return waitMs;
    }

    // Until the child has ended: its notes taken in, its time limit kept, an
    // interruption passed on and then, after a grace, enforced.
    void untilEnded(int notes, int pidFd, double timeoutSeconds, const std::function<bool()>& clockRuns) {
        for (;;) {
            if (forwarded && !interruptedAt) interruptedAt = Clock::now();
            if (interruptedAt &&
                std::chrono::duration<double>(Clock::now() - *interruptedAt).count() >= InterruptGraceSeconds)
                kill();
            if (hasEnded(pid)) {
                drain(notes);
                return;
            }
            const std::optional<int> waitMs = nextWait(timeoutSeconds, clockRuns, pidFd >= 0);
            if (!waitMs) continue;
            pollfd p[2];
            nfds_t count = 0;
            if (pipeOpen) p[count++] = pollfd{notes, POLLIN, 0};
            if (pidFd >= 0) p[count++] = pollfd{pidFd, POLLIN, 0};
            const int r = ::poll(p, count, *waitMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !pipeOpen || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(notes, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Closed by the child's end, or by the module (which then goes on
                // without a voice: the clock runs from here).
                pipeOpen = false;
                continue;
            }
            lastHeard = Clock::now();
            if (!take(buf, std::size_t(n))) {
                tampered = true;
                kill();
            }
        }
    }

    // How it ended, from what was heard and the status the system gives.
    void judge(int status) {
        if (forwarded) {
            end.how = ChildEnd::How::Interrupted;
            end.code = forwarded;
        } else if (tampered) {
            end.how = ChildEnd::How::Tampered;
        } else if (!end.fault.empty() && !(done && WIFEXITED(status))) {
            end.how = ChildEnd::How::HostFault;
        } else if (crashSignal) {
            end.how = ChildEnd::How::Signalled;
            end.code = crashSignal;
        } else if (timedOut) {
            end.how = ChildEnd::How::TimedOut;
        } else if (WIFSIGNALED(status)) {
            end.how = ChildEnd::How::Signalled;
            end.code = WTERMSIG(status);
        } else if (done && WIFEXITED(status) && WEXITSTATUS(status) == (doneCode & 0xFF)) {
            end.how = ChildEnd::How::Returned;
            end.code = doneCode;
        } else {
            end.how = ChildEnd::How::Exited;
            end.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
};

} // namespace

ChildEnd runInChild(const std::function<int()>& work, double timeoutSeconds,
                    const std::function<void(const std::string&)>& onNote,
                    const std::function<bool()>& clockRuns, std::uint64_t memoryLimitBytes) {
    commandOutput().flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const NoteChannel channel;
    int fds[2];
    // Close-on-exec: a program the module starts holds no end of it.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    Descendants descendants;
    forwarded = 0;
    PassSignalsOn passing;
    const pid_t pid = startChild(work, fds, channel, memoryLimitBytes);
    const int pidFd = openPidFd(pid);
    Watch watch(pid, channel, onNote);
    watch.untilEnded(fds[0], pidFd, timeoutSeconds, clockRuns);
    ::close(fds[0]);
    if (pidFd >= 0) ::close(pidFd);
    int status = 0;
    rusage used{};
    while (::wait4(pid, &status, 0, &used) < 0 && errno == EINTR) {
    }
    childPid = 0;
    watch.end.peakBytes = std::uint64_t(used.ru_maxrss > 0 ? used.ru_maxrss : 0) * 1024; // kilobytes on Linux
    watch.end.memoryLimited = memoryLimitBytes > 0 && !Sanitized;
    descendants.endAll();
    watch.judge(status);
    return watch.end;
}

} // namespace simhost

#endif
