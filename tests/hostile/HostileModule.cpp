// A module that misbehaves the way a hostile or broken one would, chosen at run
// time by the environment variable VRESK_HOSTILE, so that one file covers every
// case. Otherwise it is the good fixture module.
//   exit-load, hang-load      its constructor exits the process with status 0, or never returns
//                             (on Windows its registration: ExitProcess from DllMain runs under
//                             the loader's lock)
//   exit-render, hang-render, crash-render
//                             the same (or a crash) in its entry, once rendering starts
//   crash-quietly             (Windows) ends its process with an access violation's status itself
//   slow-render               each render first runs the host's iterate over its output at
//                             25 ms a row (progress goes on), then renders as the good module
//   deaf-render               its entry ignores SIGINT once rendering starts, then never returns
//   marker=PATH               its constructor writes PATH: proof that its code ran
// and on Linux:
//   forge-done, forge-hang    once rendering starts, writes the lines a host would send (a frame done, the
//                             work returned) to every descriptor, then exits 0, or hangs
//   close-hang                closes every descriptor but the standard ones, then hangs
//   background=PATH           each render leaves a process running (one that left the group and session
//                             too), its pid and start time written to PATH,
//                             and renders on
//   ignore-signals            ignores SIGINT, SIGTERM and SIGHUP (and takes them on its own thread,
//                             unblocked), and takes a tenth of a second per render
//   print-stdout              prints to standard output when loaded and in each render
//   scribble-input            each plain render inverts the first bytes of its input layer's first row
//                             (inside its pixels, where no guard sees it), then renders as the good module
//   touch-load=MB, touch-render=MB
//                             fills MB megabytes when loaded, or in its first render, in 32 MB
//                             pieces, writing through a piece it was refused as a careless module would
//   touch-render-checked=MB   the same in each render, but a piece refused makes the render return
//                             out of memory
// Built twice: with HOSTILE_BYTES its property list carries terminal escapes and
// bytes that are not UTF-8 (and so disagrees with its registration).
#if HOSTILE_BYTES
#define FIXTURE_VARIANT 5 // the good module's code without its property list
#else
#define FIXTURE_VARIANT 0
#endif
#define MainEntry GoodMainEntry
#define PluginDataEntryFunction2 GoodPluginDataEntryFunction2
#include "../fixtures/FixtureEffect.cpp"
#undef PluginDataEntryFunction2
#undef MainEntry

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#if HOSTILE_BYTES
constexpr fixture::Identity hostileIdentity{
    "QN \x1b]0;owned\x07\x1b[31mFixture\xff", "QN Fixture", "Test\x1b[2J\xc3\nvresk: fake\t\xe2\x80\xae", "MainEntry", fixture::kindCode,
    13, 28, 0x00010000, 0x02000040, 0x08001400, "https://example.invalid/\xc2\x9b" "fixture"};
#endif

const char* mode() {
    const char* m = std::getenv("VRESK_HOSTILE");
    return m ? m : "";
}

[[noreturn]] void hang() {
#if defined(_WIN32)
    for (;;) Sleep(INFINITE);
#else
    for (;;) pause();
#endif
}

// Straight out, with status 0, as a module's own exit would.
[[noreturn]] void exitNow() {
#if defined(_WIN32)
    ExitProcess(0);
#else
    _exit(0);
#endif
}

[[noreturn]] void crash() {
    // A real fault, not a raised signal: Windows has no signal to raise.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    std::abort();
}

#if !defined(_WIN32)
// What a host's lines look like, old and new, to every descriptor the process has.
void forge() {
    static const char lines[] = "\x01" "done 0\nrendered 0\ndone 0\ndone 1\ndone 2\ndone 3\n"
                                "0123456789abcdef0123456789abcdef \x01" "done 0\n";
    for (int fd = 3; fd < 1024; ++fd)
        if (::write(fd, lines, sizeof lines - 1) < 0) {
            // Not open, or not for writing.
        }
}

// The host may keep them blocked for a thread of its own to wait for; unblocked
// in the thread that loads the module (the process's first, where a signal sent
// to the process is looked at) and ignored, they are gone as they arrive.
void takeStoppingSignals() {
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, s);
    pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
}

void leaveRunning(const char* pidFile) {
    const pid_t first = fork();
    if (first != 0) {
        if (first > 0) waitpid(first, nullptr, 0);
        return;
    }
    // The grandchild leaves the group and session; its parent exits at once.
    setsid();
    const pid_t second = fork();
    if (second == 0) {
        // With its start time: on a busy machine the pid may name another
        // process by the time the test looks.
        unsigned long long start = 0;
        if (FILE* stat = std::fopen("/proc/self/stat", "r")) {
            char buf[1024];
            const std::size_t n = std::fread(buf, 1, sizeof buf - 1, stat);
            std::fclose(stat);
            buf[n] = 0;
            if (const char* close = std::strrchr(buf, ')'))
                std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                            &start);
        }
        if (FILE* f = std::fopen(pidFile, "a")) {
            std::fprintf(f, "%d %llu\n", static_cast<int>(getpid()), start);
            std::fclose(f);
        }
        for (int i = 0; i < 600; ++i) sleep(1);
    }
    _exit(0);
}
#endif

// The megabytes after `prefix` in the mode, or 0.
long megabytesFor(const char* prefix) {
    const char* m = mode();
    const std::size_t n = std::strlen(prefix);
    return std::strncmp(m, prefix, n) == 0 ? std::atol(m + n) : 0;
}

// Fills `mb` megabytes and keeps them; false when a piece was refused and
// `checked`, else a refused piece is written through anyway.
bool touch(long mb, bool checked) {
    constexpr std::size_t Piece = std::size_t{32} << 20;
    for (long done = 0; done < mb; done += 32) {
        auto* p = static_cast<char*>(std::malloc(Piece));
        if (!p && checked) return false;
        std::memset(p, 1, Piece);
    }
    return true;
}

void printToStandardOutput(const char* when) {
    std::printf("{not json: printed by the module when %s}\n", when);
    std::fflush(stdout);
#if !defined(_WIN32)
    static const char raw[] = "raw bytes from the module\n";
    if (::write(1, raw, sizeof raw - 1) < 0) {
        // Nowhere to write: nothing to show.
    }
#endif
}

void onLoad() {
    const char* m = mode();
    if (std::strcmp(m, "print-stdout") == 0) printToStandardOutput("loaded");
    if (const long mb = megabytesFor("touch-load=")) touch(mb, false);
#if !defined(_WIN32)
    if (std::strcmp(m, "ignore-signals") == 0) {
        for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_IGN);
        takeStoppingSignals();
    }
#endif
    if (std::strcmp(m, "exit-load") == 0) exitNow();
    if (std::strcmp(m, "hang-load") == 0) hang();
    if (std::strncmp(m, "marker=", 7) == 0)
        if (FILE* f = std::fopen(m + 7, "w")) {
            std::fputs("the module's constructor ran\n", f);
            std::fclose(f);
        }
}

#if !defined(_WIN32)
[[gnu::constructor]] void onLoadConstructor() { onLoad(); }
#endif

// A kernel that writes nothing and takes its time at the start of each row.
KxErr slowKernel(void* left, int32_t x, int32_t, Pixel8*, Pixel8*) {
    if (x == *static_cast<const int32_t*>(left)) {
#if defined(_WIN32)
        Sleep(25);
#else
        usleep(25000);
#endif
    }
    return 0;
}

KxErr slowPass(HostInput* in, World* output) {
    const void* table = nullptr;
    if (!in->suiteBroker || in->suiteBroker->acquireSuite(KX_ITERATE8_SUITE, KX_PIXEL_SUITE_VERSION, &table) != 0 ||
        !table)
        return ErrInternal;
    const Rect& area = output->extentRect;
    const KxErr code = static_cast<const IterateSuite8*>(table)->iterateWorld(in, 0, area.bottom - area.top, nullptr,
                                                                              &area, const_cast<int32_t*>(&area.left), &slowKernel, output);
    in->suiteBroker->releaseSuite(KX_ITERATE8_SUITE, KX_PIXEL_SUITE_VERSION);
    return code;
}

} // namespace

#if HOSTILE_BYTES
[[gnu::used, gnu::retain, gnu::section(KX_PIPL_ELF_SECTION)]] constinit const std::array<uint8_t, fixture::PiplCapacity>
    hostilePipl = fixture::makePipl(hostileIdentity);
#endif

extern "C" KX_MODULE_EXPORT KxErr PluginDataEntryFunction2(void* hostPtr, RegisterEffectFn registerEffect,
                                                           int32_t major, int32_t minor) {
#if defined(_WIN32)
    onLoad();
#endif
    return GoodPluginDataEntryFunction2(hostPtr, registerEffect, major, minor);
}

extern "C" KX_MODULE_EXPORT KxErr MainEntry(int32_t command, HostInput* in, HostOutput* out,
                                            ParamRecord** params, World* output, void* extra) {
    if (command == CmdRender || command == CmdSmartRender) {
        const char* m = mode();
        if (std::strcmp(m, "exit-render") == 0) exitNow();
        if (std::strcmp(m, "hang-render") == 0) hang();
        if (std::strcmp(m, "crash-render") == 0) crash();
#if !defined(_WIN32)
        if (std::strncmp(m, "forge-", 6) == 0) {
            forge();
            if (std::strcmp(m, "forge-done") == 0) _exit(0);
            hang();
        }
        if (std::strcmp(m, "close-hang") == 0) {
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            hang();
        }
        if (std::strncmp(m, "background=", 11) == 0) leaveRunning(m + 11);
        if (std::strcmp(m, "ignore-signals") == 0) {
            takeStoppingSignals();
            usleep(100000);
        }
#else
        // As a module's own crash handler ends the process: the fault's status, no exception left to see.
        if (std::strcmp(m, "crash-quietly") == 0) TerminateProcess(GetCurrentProcess(), EXCEPTION_ACCESS_VIOLATION);
#endif
        if (std::strcmp(m, "print-stdout") == 0) printToStandardOutput("rendering");
        if (std::strcmp(m, "scribble-input") == 0 && command == CmdRender && params && params[0]) {
            const World& layer = params[0]->data.layer;
            auto* first = static_cast<unsigned char*>(layer.data);
            for (int32_t i = 0; first && i < layer.width * 4; ++i) first[i] = static_cast<unsigned char>(~first[i]);
        }
        static bool touched = false;
        if (const long mb = megabytesFor("touch-render="); mb && !touched) {
            touched = true;
            touch(mb, false);
        }
        if (const long mb = megabytesFor("touch-render-checked=")) {
            if (!touch(mb, true)) return ErrOutOfMemory;
        }
        if (std::strcmp(m, "deaf-render") == 0) {
            std::signal(SIGINT, SIG_IGN);
            hang();
        }
        if (std::strcmp(m, "slow-render") == 0 && command == CmdRender && output)
            if (const KxErr code = slowPass(in, output); code != 0) return code;
    }
    return GoodMainEntry(command, in, out, params, output, extra);
}
