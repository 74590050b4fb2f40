#include "common/Supervise.h"
#include "common/Errors.h"

#include "common/Values.h"
#include "imageio/AtomicFile.h"

#include <simhost/ChildProcess.h>
#include <simhost/Printable.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <set>
#include <system_error>

namespace vresk {

namespace {

void say(const std::string& text) {
    std::fprintf(stderr, "vresk: %s\n", simhost::printable(text).c_str());
}

constexpr std::string_view LoadingNote = "loading";
constexpr std::string_view LoadedNote = "loaded";
constexpr std::string_view StartNote = "frame ";
constexpr std::string_view RenderedNote = "rendered ";
constexpr std::string_view DoneNote = "done ";

// A child that was ended from outside left the temporary files of its frames.
void removeTemporaries(const SupervisedRender& how, const std::vector<long long>& frames) {
    try {
        if (!how.output.empty()) {
            const OutputPattern pattern(how.output);
            for (long long f : frames) AtomicFile::removeTemporariesOf(pattern.forFrame(f));
        }
        if (!how.trace.empty()) AtomicFile::removeTemporariesOf(how.trace);
    } catch (const std::exception&) {
        // A name that cannot be formed had no file made for it.
    }
}

} // namespace

int reportFailures(const std::function<int()>& work) {
    try {
        return work();
    } catch (const CommandError& e) {
        say(e.what());
        if (e.exitCode() == 2)
            std::fprintf(stderr, "Run 'vresk --help' or 'vresk COMMAND --help' for the options.\n");
        return e.exitCode();
    } catch (const std::bad_alloc&) {
        say("out of memory: the work needs more memory than this machine could give; nothing was written");
        return 1;
    } catch (const std::system_error& e) {
        // A thread that could not start: the machine's memory or thread limit.
        if (e.code() == std::errc::resource_unavailable_try_again)
            say(std::string("out of memory: a thread could not be started (") + e.what() + "); nothing was written");
        else
            say(e.what());
        return 1;
    } catch (const std::exception& e) {
        say(e.what());
        return 1;
    }
}

namespace note {
std::string loading() { return std::string(LoadingNote); }
std::string loaded() { return std::string(LoadedNote); }
std::string frameRendered(long long frame) { return std::string(RenderedNote) + std::to_string(frame); }
std::string frameStarts(long long frame) { return std::string(StartNote) + std::to_string(frame); }
std::string frameDone(long long frame) { return std::string(DoneNote) + std::to_string(frame); }

void progressing() {
    if (!simhost::inChild()) return;
    static std::atomic<int64_t> last{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t seen = last.load(std::memory_order_relaxed);
    if (now - seen < 1000 || !last.compare_exchange_strong(seen, now)) return;
    simhost::childNote("alive");
}
} // namespace note

namespace {

std::string howItEnded(const simhost::ChildEnd& end, double timeoutSeconds) {
    using How = simhost::ChildEnd::How;
    switch (end.how) {
    case How::Exited: return "the effect module ended the process (exit status " + std::to_string(end.code) + ")";
    case How::Signalled: return "the effect module crashed (" + simhost::signalName(end.code) + ")";
    case How::TimedOut: {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", timeoutSeconds);
        return std::string("the effect module did not finish within ") + limit + " s";
    }
    default: return {};
    }
}

} // namespace

int runSupervised(const std::function<int()>& work, double timeoutSeconds, const std::string& doing) {
    const simhost::ChildEnd end = simhost::runInChild([&] { return reportFailures(work); }, timeoutSeconds);
    using How = simhost::ChildEnd::How;
    if (end.how == How::Returned) return end.code;
    if (end.how == How::Interrupted) return 128 + end.code;
    say(howItEnded(end, timeoutSeconds) + " " + doing);
    return 1;
}

int runSupervisedRender(const std::function<int()>& work, const SupervisedRender& how) {
    std::set<long long> inFlight;  // started, their files not complete
    std::set<long long> inModule;  // being rendered
    bool loading = false;
    auto frameOf = [](const std::string& line, std::string_view prefix) { return std::stoll(line.substr(prefix.size())); };
    auto onNote = [&](const std::string& line) {
        if (line == LoadingNote) {
            loading = true;
        } else if (line == LoadedNote) {
            loading = false;
        } else if (line.rfind(StartNote, 0) == 0) {
            inFlight.insert(frameOf(line, StartNote));
            inModule.insert(frameOf(line, StartNote));
        } else if (line.rfind(RenderedNote, 0) == 0) {
            inModule.erase(frameOf(line, RenderedNote));
        } else if (line.rfind(DoneNote, 0) == 0) {
            inFlight.erase(frameOf(line, DoneNote));
            inModule.erase(frameOf(line, DoneNote));
        }
    };
    // The limit is the module's: reading, writing and the test card do not count.
    auto moduleAtWork = [&] { return loading || !inModule.empty(); };
    const simhost::ChildEnd end =
        simhost::runInChild([&] { return reportFailures(work); }, how.timeoutSeconds, onNote, moduleAtWork);
    using How = simhost::ChildEnd::How;
    if (end.how == How::Returned) return end.code;

    const std::vector<long long> frames(inFlight.begin(), inFlight.end());
    removeTemporaries(how, frames);
    if (end.how == How::Interrupted) return 128 + end.code;

    std::string where = loading ? "while loading it" : "";
    if (end.how == How::TimedOut && !inModule.empty()) {
        where = "while rendering frame" + std::string(inModule.size() > 1 ? "s " : " ");
        std::size_t i = 0;
        for (long long f : inModule) where += (i++ ? ", " : "") + std::to_string(f);
    } else if (!frames.empty()) {
        where = "while rendering frame" + std::string(frames.size() > 1 ? "s " : " ");
        for (std::size_t i = 0; i < frames.size(); ++i) where += (i ? ", " : "") + std::to_string(frames[i]);
    }
    if (where.empty()) where = "between frames";
    const std::string what = end.how == How::TimedOut ? " (--timeout) " + where + "; the render was stopped"
                                                     : " " + where + "; the render did not finish";
    say(howItEnded(end, how.timeoutSeconds) + what + ", and no file of an unfinished frame was left");
    return 1;
}

} // namespace vresk
