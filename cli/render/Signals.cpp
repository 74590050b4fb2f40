#include "render/Signals.h"

#include "imageio/AtomicFile.h"

#include <csignal>
#include <cstdio>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>
#endif

namespace vresk {

namespace {

constexpr char Note[] = "\nvresk: interrupted; the frames already written are kept\n";

#if defined(_WIN32)
// Windows runs a console's Ctrl-C handler on a thread of its own.
extern "C" void onInterrupt(int signal) {
    AtomicFile::abandonAll();
    std::fputs(Note, stderr);
    std::_Exit(128 + signal);
}
#endif

} // namespace

void exitCleanlyOnInterrupt() {
#if defined(_WIN32)
    std::signal(SIGINT, &onInterrupt);
    std::signal(SIGTERM, &onInterrupt);
#else
    // Blocked here, the signals stay blocked in every thread started later, and
    // one thread takes them with sigwait(): there it may lock and remove files,
    // which a signal handler could not.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        AtomicFile::abandonAll();
        if (::write(2, Note, sizeof Note - 1) < 0) {
            // Nothing more can be said.
        }
        ::_exit(128 + signal);
    }).detach();
#endif
}

} // namespace vresk
