// Windows has no fork(): the child is this program started again with the same
// command line (CreateProcess of its own file). It comes back to the same
// runInChild() call, finds the note pipe's handle in its environment, and runs
// the work there. A job object holds the child and everything it starts, so
// that a time limit, an interruption or the end of this process ends them all.
#if defined(_WIN32)

#include "simhost/ChildProcess.h"
#include "simhost/CommandOutput.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>

namespace simhost {

namespace {

// The environment variable that makes a started vresk the child: it holds the
// note pipe's handle. Read and removed before any module is loaded.
constexpr wchar_t NoteVariable[] = L"VRESK_CHILD_NOTES";

// The write end of the pipe to the parent, in a child.
HANDLE noteHandle = nullptr;
std::mutex noteMutex;
bool childChecked = false;

// The parent's job while a child runs, for the console handler to end it.
std::atomic<HANDLE> runningJob{nullptr};
std::atomic<int> forwarded{0};

// The same marks as the other systems' child: a line the child sends after the
// work returned, and the one it sends when it crashes.
constexpr std::string_view DoneMark = "\x01" "done ";
constexpr std::string_view CrashMark = "\x01" "crash ";

// How long the parent waits for notes before it looks at the clock and the child.
constexpr DWORD PollMs = 10;

std::string lastError(const char* what) {
    return std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")";
}

void writeAll(HANDLE h, const char* p, std::size_t left) {
    while (left > 0) {
        DWORD n = 0;
        if (!WriteFile(h, p, static_cast<DWORD>(std::min<std::size_t>(left, 1 << 16)), &n, nullptr) || n == 0)
            return; // the parent is gone; the work carries on regardless
        p += n;
        left -= n;
    }
}

LONG WINAPI noteCrash(EXCEPTION_POINTERS* info) {
    const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%.*s%lu\n", int(CrashMark.size()), CrashMark.data(),
                                static_cast<unsigned long>(code));
    if (n > 0) writeAll(noteHandle, line, std::size_t(n));
    // Ended here, as the system would, without a debugger or a dialog.
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// In a started child: takes the pipe from the environment, once.
void takeNoteHandle() {
    if (childChecked) return;
    childChecked = true;
    wchar_t value[32];
    const DWORD n = GetEnvironmentVariableW(NoteVariable, value, DWORD(std::size(value)));
    if (n == 0 || n >= std::size(value)) return;
    SetEnvironmentVariableW(NoteVariable, nullptr);
    const unsigned long long raw = std::wcstoull(value, nullptr, 10);
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(raw));
    DWORD type = 0;
    if (raw == 0 || !GetHandleInformation(h, &type)) return;
    // Nothing the module starts inherits it.
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    noteHandle = h;
}

BOOL WINAPI passInterruptOn(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    forwarded = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    // The child and what it started end here; the caller removes what their
    // unfinished work left, as after a signal on the other systems.
    if (HANDLE job = runningJob.load()) TerminateJobObject(job, 128 + forwarded.load());
    return TRUE;
}

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    void reset(HANDLE h = nullptr) {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_;
};

// vresk's standard output moves to a descriptor of its own, and standard output
// becomes standard error: what a module prints is seen, but never enters what a
// program reads from vresk.
void keepOutputFromTheModule() {
    std::fflush(stdout);
    detail::setCommandOutputFd(_dup(1));
    if (_dup2(2, 1) == 0) {
        const intptr_t err = _get_osfhandle(2);
        if (err != -1) SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(err));
    }
}

[[noreturn]] void runChild(const std::function<int()>& work) {
    SetUnhandledExceptionFilter(&noteCrash);
    keepOutputFromTheModule();
    // No "program stopped working" box and no debugger: the parent reports it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const int code = work();
    commandOutput().flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    childNote(std::string(DoneMark) + std::to_string(code));
    // Straight out, past static destructors and the module's detach code: the
    // result is known, and the module must not get to change how the process ends.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

} // namespace

bool childProcessesAvailable() noexcept { return true; }

bool inChild() noexcept { return noteHandle != nullptr; }

// The job object holds the limit; the child is not told it.
std::uint64_t childMemoryLimit() noexcept { return 0; }

void childNote(std::string_view line) {
    if (!noteHandle) return;
    std::string text(line);
    for (char& c : text)
        if (c == '\n') c = ' ';
    text += '\n';
    std::lock_guard lock(noteMutex);
    writeAll(noteHandle, text.data(), text.size());
}

std::string signalName(int code) {
    const auto c = static_cast<unsigned long>(static_cast<DWORD>(code));
    const char* what = nullptr;
    switch (static_cast<DWORD>(code)) {
    case EXCEPTION_ACCESS_VIOLATION: what = "access violation"; break;
    case EXCEPTION_ILLEGAL_INSTRUCTION: what = "illegal instruction"; break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO: what = "integer division by zero"; break;
    case EXCEPTION_STACK_OVERFLOW: what = "stack overflow"; break;
    case EXCEPTION_PRIV_INSTRUCTION: what = "privileged instruction"; break;
    case EXCEPTION_IN_PAGE_ERROR: what = "in-page error"; break;
    case EXCEPTION_BREAKPOINT: what = "breakpoint"; break;
    case 0xC0000409: what = "stack buffer overrun"; break;
    case 0xC0000374: what = "heap corruption"; break;
    default: break;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", c);
    return std::string(what ? what : "exception") + ", " + hex;
}

namespace {

// A job object whose processes end when it is closed, each bounded to
// `memoryLimitBytes` of committed memory where that is not 0; `limited` says
// whether the limits took.
HANDLE makeJob(std::uint64_t memoryLimitBytes, bool& limited) {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) throw std::runtime_error(lastError("cannot make a job object"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // Committed memory, each process of the job: what it can fill.
    if (memoryLimitBytes > 0) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(memoryLimitBytes);
    }
    limited = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
    return job;
}

// This program started again, suspended, with the write end of the notes'
// pipe named in its environment, and put in `job`.
PROCESS_INFORMATION startChild(HANDLE writeEnd, HANDLE job) {
    wchar_t self[32768];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
    if (selfLength == 0 || selfLength >= std::size(self)) throw std::runtime_error(lastError("cannot find vresk's own file"));
    std::wstring commandLine = GetCommandLineW();

    const std::wstring handleValue = std::to_wstring(reinterpret_cast<uintptr_t>(writeEnd));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    BOOL started = FALSE;
    {
        // The variable is this process's only while the child is created.
        SetEnvironmentVariableW(NoteVariable, handleValue.c_str());
        started = CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                 nullptr, &startup, &child);
        const DWORD error = GetLastError();
        SetEnvironmentVariableW(NoteVariable, nullptr);
        SetLastError(error);
    }
    if (!started) throw std::runtime_error(lastError("cannot start a process"));
    if (!AssignProcessToJobObject(job, child.hProcess)) {
        Handle process(child.hProcess);
        Handle thread(child.hThread);
        TerminateProcess(child.hProcess, 1);
        throw std::runtime_error(lastError("cannot put the child process in a job object"));
    }
    return child;
}

// What the parent hears of its running child.
struct Watch {
    using Clock = std::chrono::steady_clock;

    Watch(HANDLE notes, const std::function<void(const std::string&)>& noted) : reading(notes), onNote(noted) {}

    const HANDLE reading;
    const std::function<void(const std::string&)>& onNote;
    Clock::time_point lastHeard = Clock::now();
    ChildEnd end;
    std::string pending;
    bool done = false;
    int doneCode = 0;
    unsigned long crashCode = 0;
    bool timedOut = false;

    // Takes in whatever has arrived, without waiting for more.
    void readNotes() {
        bool heard = false;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(reading, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
            char buf[4096];
            DWORD n = 0;
            if (!ReadFile(reading, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) break;
            heard = true;
            pending.append(buf, n);
        }
        if (heard) lastHeard = Clock::now();
        for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, at);
            pending.erase(0, at + 1);
            if (line.rfind(CrashMark, 0) == 0) {
                crashCode = std::strtoul(line.c_str() + CrashMark.size(), nullptr, 10);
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

    // Until the child has ended, or its job was ended for running out of time.
    void untilEnded(HANDLE process, HANDLE job, double timeoutSeconds, const std::function<bool()>& clockRuns) {
        for (;;) {
            readNotes();
            if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
                readNotes(); // what it said last, before it ended
                return;
            }
            if (timeoutSeconds > 0 && !crashCode && clockRuns && !clockRuns()) {
                lastHeard = Clock::now();
            } else if (timeoutSeconds > 0 && !crashCode &&
                       std::chrono::duration<double>(Clock::now() - lastHeard).count() >= timeoutSeconds) {
                timedOut = true;
                TerminateJobObject(job, 1);
                WaitForSingleObject(process, INFINITE);
                return;
            }
            WaitForSingleObject(process, PollMs);
        }
    }

    // How it ended, from what was heard and the exit status.
    void judge(DWORD status) {
        if (forwarded) {
            end.how = ChildEnd::How::Interrupted;
            end.code = forwarded;
        } else if (crashCode) {
            end.how = ChildEnd::How::Signalled;
            end.code = static_cast<int>(crashCode);
        } else if (timedOut) {
            end.how = ChildEnd::How::TimedOut;
        } else if (done && status == static_cast<DWORD>(doneCode)) {
            end.how = ChildEnd::How::Returned;
            end.code = doneCode;
        } else if ((status & 0xF0000000u) == 0xC0000000u) {
            // An error status (0xC...) is how the system ends a process on an
            // exception nothing handled.
            end.how = ChildEnd::How::Signalled;
            end.code = static_cast<int>(status);
        } else {
            end.how = ChildEnd::How::Exited;
            end.code = static_cast<int>(status);
        }
    }
};

} // namespace

ChildEnd runInChild(const std::function<int()>& work, double timeoutSeconds,
                    const std::function<void(const std::string&)>& onNote,
                    const std::function<bool()>& clockRuns, std::uint64_t memoryLimitBytes) {
    takeNoteHandle();
    if (noteHandle) runChild(work);

    commandOutput().flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error(lastError("cannot make a pipe"));
    Handle reading(readEnd);
    Handle writing(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    bool limited = false;
    Handle job(makeJob(memoryLimitBytes, limited));

    // Taken before the child exists, so that no Ctrl-C finds it outside the job.
    forwarded = 0;
    runningJob = job.get();
    SetConsoleCtrlHandler(&passInterruptOn, TRUE);
    struct Unhook {
        ~Unhook() {
            SetConsoleCtrlHandler(&passInterruptOn, FALSE);
            runningJob = nullptr;
        }
    } unhook;

    const PROCESS_INFORMATION child = startChild(writeEnd, job.get());
    Handle process(child.hProcess);
    Handle thread(child.hThread);
    writing.reset(); // the child holds the only write end now

    // Ctrl-C while the child was being made: it never runs.
    if (forwarded) TerminateJobObject(job.get(), 128 + forwarded.load());
    ResumeThread(child.hThread);

    Watch watch(reading.get(), onNote);
    watch.untilEnded(process.get(), job.get(), timeoutSeconds, clockRuns);
    ChildEnd& end = watch.end;
    DWORD status = 0;
    GetExitCodeProcess(process.get(), &status);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION used{};
    if (QueryInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &used, sizeof used, nullptr))
        end.peakBytes = used.PeakProcessMemoryUsed;
    end.memoryLimited = memoryLimitBytes > 0 && limited;
    // Whatever the child started ends with it.
    TerminateJobObject(job.get(), 1);
    watch.judge(status);
    return end;
}

} // namespace simhost

#endif
