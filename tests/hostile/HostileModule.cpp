// A module that misbehaves the way a hostile or broken one would, chosen at run
// time by the environment variable VRESK_HOSTILE, so that one file covers every
// case. Otherwise it is the good fixture module.
//   exit-load, hang-load      its constructor exits the process with status 0, or never returns
//   exit-render, hang-render, crash-render
//                             the same (or a crash) in its entry, once rendering starts
//   marker=PATH               its constructor writes PATH: proof that its code ran
//   forge-done, forge-hang    once rendering starts, writes the lines a host would send (a frame done, the
//                             work returned) to every descriptor, then exits 0, or hangs
//   close-hang                closes every descriptor but the standard ones, then hangs
//   background=PATH           each render leaves a process running (one that left the group and session
//                             too), its pid written to PATH, and renders on
//   ignore-signals            ignores SIGINT, SIGTERM and SIGHUP, and takes a tenth of a second per render
// Built twice: with HOSTILE_BYTES its property list carries terminal escapes and
// bytes that are not UTF-8 (and so disagrees with its registration).
#if HOSTILE_BYTES
#define FIXTURE_VARIANT 5 // the good module's code without its property list
#else
#define FIXTURE_VARIANT 0
#endif
#define MainEntry GoodMainEntry
#include "../fixtures/FixtureEffect.cpp"
#undef MainEntry

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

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
    for (;;) pause();
}

// What a host's lines look like, old and new, to every descriptor the process has.
void forge() {
    static const char lines[] = "\x01" "done 0\nrendered 0\ndone 0\ndone 1\ndone 2\ndone 3\n"
                                "0123456789abcdef0123456789abcdef \x01" "done 0\n";
    for (int fd = 3; fd < 1024; ++fd)
        if (::write(fd, lines, sizeof lines - 1) < 0) {
            // Not open, or not for writing.
        }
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
        if (FILE* f = std::fopen(pidFile, "a")) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
        for (int i = 0; i < 600; ++i) sleep(1);
    }
    _exit(0);
}

[[gnu::constructor]] void onLoad() {
    const char* m = mode();
    if (std::strcmp(m, "ignore-signals") == 0)
        for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_IGN);
    if (std::strcmp(m, "exit-load") == 0) _exit(0);
    if (std::strcmp(m, "hang-load") == 0) hang();
    if (std::strncmp(m, "marker=", 7) == 0)
        if (FILE* f = std::fopen(m + 7, "w")) {
            std::fputs("the module's constructor ran\n", f);
            std::fclose(f);
        }
}

} // namespace

#if HOSTILE_BYTES
[[gnu::used, gnu::retain, gnu::section(KX_PIPL_ELF_SECTION)]] constinit const std::array<uint8_t, fixture::PiplCapacity>
    hostilePipl = fixture::makePipl(hostileIdentity);
#endif

extern "C" KX_MODULE_EXPORT KxErr MainEntry(int32_t command, HostInput* in, HostOutput* out,
                                            ParamRecord** params, World* output, void* extra) {
    if (command == CmdRender || command == CmdSmartRender) {
        const char* m = mode();
        if (std::strcmp(m, "exit-render") == 0) _exit(0);
        if (std::strcmp(m, "hang-render") == 0) hang();
        if (std::strcmp(m, "crash-render") == 0) std::raise(SIGSEGV);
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
        if (std::strcmp(m, "ignore-signals") == 0) usleep(100000);
    }
    return GoodMainEntry(command, in, out, params, output, extra);
}
