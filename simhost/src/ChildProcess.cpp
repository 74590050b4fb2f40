// fork() and a pipe; ChildProcessWindows.cpp starts the program again instead.
#if !defined(_WIN32)

#include "simhost/ChildProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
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

// A line the child sends after the work returned; never a note of the work's.
constexpr std::string_view DoneMark = "\x01" "done ";
// ... and the line it sends when it crashes, before whoever handled the signal
// before (a sanitizer, which then exits with a status of its own) or the default.
constexpr std::string_view CrashMark = "\x01" "crash ";
constexpr double CrashGraceSeconds = 30.0;
} // namespace

bool inChild() noexcept { return noteFd >= 0; }

void childNote(std::string_view line) {
    if (noteFd < 0) return;
    std::string text(line);
    for (char& c : text)
        if (c == '\n') c = ' ';
    text += '\n';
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

extern "C" void simhostPassSignalOn(int signal) {
    // A second one means it: a child that does not end on the first is killed.
    const bool again = forwarded != 0;
    forwarded = signal;
    if (childPid > 0) ::kill(childPid, again ? SIGKILL : signal);
}

// The parent's SIGINT and SIGTERM go to the child while it runs.
class PassSignalsOn {
public:
    PassSignalsOn() {
        struct sigaction a {};
        a.sa_handler = &simhostPassSignalOn;
        sigemptyset(&a.sa_mask);
        sigaction(SIGINT, &a, &oldInt_);
        sigaction(SIGTERM, &a, &oldTerm_);
    }
    ~PassSignalsOn() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    PassSignalsOn(const PassSignalsOn&) = delete;
    PassSignalsOn& operator=(const PassSignalsOn&) = delete;

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
};

constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousCrashHandlers[std::size(CrashSignals)];

extern "C" void simhostNoteChildCrash(int signal) {
    char line[32];
    std::size_t n = 0;
    for (char c : CrashMark) line[n++] = c;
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

[[noreturn]] void runChild(const std::function<int()>& work, int fd) {
    noteFd = fd;
    for (std::size_t i = 0; i < std::size(CrashSignals); ++i) {
        struct sigaction a {};
        a.sa_handler = &simhostNoteChildCrash;
        sigemptyset(&a.sa_mask);
        sigaction(CrashSignals[i], &a, &previousCrashHandlers[i]);
    }
    const int code = work();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    childNote(std::string(DoneMark) + std::to_string(code));
    // Straight out, past static destructors and atexit handlers: the result is
    // known, and a module's handlers must not get to change how the process ends.
    ::_exit(code);
}

} // namespace

ChildEnd runInChild(const std::function<int()>& work, double timeoutSeconds,
                    const std::function<void(const std::string&)>& onNote,
                    const std::function<bool()>& clockRuns) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    forwarded = 0;
    PassSignalsOn passing;
    // Held back until the child's pid is known: a Ctrl-C that comes before the
    // parent runs again after fork() would otherwise be taken and passed to no one.
    sigset_t passed, previous;
    sigemptyset(&passed);
    sigaddset(&passed, SIGINT);
    sigaddset(&passed, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &passed, &previous);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(std::string("cannot start a process: ") + std::strerror(e));
    }
    if (pid == 0) {
        ::close(fds[0]);
        // The child takes SIGINT and SIGTERM as the work sets them up.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        runChild(work, fds[1]);
    }
    childPid = pid;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(fds[1]);

    using Clock = std::chrono::steady_clock;
    auto lastHeard = Clock::now();
    ChildEnd end;
    std::string pending;
    bool done = false;
    int doneCode = 0;
    int crashSignal = 0;
    bool timedOut = false;
    for (;;) {
        int waitMs = -1;
        // Once it has crashed, the end is known; what handles the crash (a
        // sanitizer's report, say) gets a while longer to finish.
        const double limit = crashSignal ? std::max(timeoutSeconds, CrashGraceSeconds) : timeoutSeconds;
        if (timeoutSeconds > 0 && !crashSignal && clockRuns && !clockRuns()) {
            lastHeard = Clock::now();
            waitMs = 1000; // a note turns the clock back on
        } else if (timeoutSeconds > 0) {
            const double left = limit - std::chrono::duration<double>(Clock::now() - lastHeard).count();
            if (left <= 0) {
                timedOut = true;
                ::kill(pid, SIGKILL);
                break;
            }
            waitMs = int(left * 1000.0) + 1;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, waitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue; // the time check above decides
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the child's end is closed: it has ended
        lastHeard = Clock::now();
        pending.append(buf, std::size_t(n));
        for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, at);
            pending.erase(0, at + 1);
            if (line.rfind(CrashMark, 0) == 0) {
                crashSignal = std::atoi(line.c_str() + CrashMark.size());
                continue;
            }
            if (line.rfind(DoneMark, 0) == 0) {
                done = true;
                doneCode = std::atoi(line.c_str() + DoneMark.size());
                continue;
            }
            end.lastNote = line;
            if (onNote) onNote(line);
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    childPid = 0;

    if (forwarded) {
        end.how = ChildEnd::How::Interrupted;
        end.code = forwarded;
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
    return end;
}

} // namespace simhost

#endif
