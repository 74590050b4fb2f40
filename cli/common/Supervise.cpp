#include "common/Supervise.h"
#include "common/Errors.h"

#include "common/Values.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageFile.h"

#include <simhost/ChildProcess.h>
#include <simhost/CommandOutput.h>
#include <simhost/Printable.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <cstring>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <set>
#include <system_error>
#include <thread>

namespace vresk {

namespace {

// Messages may quote a module: one line each, whatever it put in its strings.
void say(const std::string& text) {
    std::fprintf(stderr, "vresk: %s\n", simhost::printableLine(text).c_str());
}

// A usage message is vresk's own, from what the user typed (a list of checks
// comes on lines of its own).
void sayUsage(const std::string& text) {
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

// In the child: the ways the process can end that are vresk's doing, named
// before it ends so that the parent does not blame the module.
void libraryEndedTheProcess() {
    if (const std::filesystem::path* file = fileBeingWritten())
        simhost::childHostFault("the image library ended the process while it wrote '" + file->string() + "'");
}

// Runs in the child around the command's work.
int inChild(const std::function<int()>& work) {
    std::atexit(&libraryEndedTheProcess);
    return simhost::finishCommandOutput(reportFailures(work), "what was written to files stays");
}

} // namespace

int reportFailures(const std::function<int()>& work) {
    try {
        return work();
    } catch (const CommandError& e) {
        // A usage message is vresk's own, from what the user typed.
        if (e.exitCode() == 2) sayUsage(e.what());
        else say(e.what());
        if (e.exitCode() == 2)
            std::fprintf(stderr, "Run 'vresk --help' or 'vresk COMMAND --help' for the options.\n");
        return e.exitCode();
    } catch (const std::bad_alloc&) {
        if (const std::uint64_t limit = simhost::childMemoryLimit())
            say("out of memory: the work needs more than its memory limit of " + gigabytes(limit) +
                " (--max-memory) allows; nothing was written");
        else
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
    case How::Tampered:
        return "the effect module wrote into vresk's progress channel (it was stopped; nothing it says is trusted)";
    case How::HostFault: return "vresk itself failed, not the effect module (" + end.fault + ")";
    case How::TimedOut: {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", timeoutSeconds);
        return std::string("the effect module did not finish within ") + limit + " s";
    }
    default: return {};
    }
}

// How the process ended, blaming no one.
std::string processEnd(const simhost::ChildEnd& end, double timeoutSeconds) {
    using How = simhost::ChildEnd::How;
    switch (end.how) {
    case How::Exited: return "exit status " + std::to_string(end.code);
    case How::Signalled: return simhost::signalName(end.code);
    case How::HostFault: return end.fault;
    default: return howItEnded(end, timeoutSeconds);
    }
}

// "1.72 GB (--max-memory 1.00 GB, and 0.72 GB for vresk's own code and threads)"
std::string limitText(const MemoryLimit& memory) {
    return gigabytes(memory.process) + " (--max-memory " + gigabytes(memory.asked) + ", and " +
           gigabytes(memory.process - memory.asked) + " for vresk's own code and threads)";
}

// The child held at least what --max-memory names: an allocation the limit
// refused is what ended it, whoever then ended the process.
bool reachedTheLimit(const simhost::ChildEnd& end, const MemoryLimit& memory) {
    return end.memoryLimited && memory.asked > 0 && end.peakBytes >= memory.asked;
}

// How the child ended, the memory limit first when it was what ended it.
std::string howItEnded(const simhost::ChildEnd& end, double timeoutSeconds, const MemoryLimit& memory,
                       const std::string& who) {
    if (reachedTheLimit(end, memory))
        return who + " reached its memory limit of " + limitText(memory) + " and could not go on (its process " +
               "then ended: " + processEnd(end, timeoutSeconds) + ")";
    std::string text = howItEnded(end, timeoutSeconds);
    if (end.memoryLimited && (end.how == simhost::ChildEnd::How::Signalled || end.how == simhost::ChildEnd::How::Exited))
        text += " under a memory limit of " + limitText(memory) + ", which a module meets as an allocation that fails";
    return text;
}

// The work returned a failure of its own (said already); when the limit was
// what it met, the user learns which.
void sayWhenTheLimitWasReached(const simhost::ChildEnd& end, const MemoryLimit& memory, const std::string& who) {
    if (end.how == simhost::ChildEnd::How::Returned && end.code != 0 && reachedTheLimit(end, memory))
        say(who + " reached its memory limit of " + limitText(memory) + "; --max-memory raises the limit");
}

} // namespace

MemoryLimit memoryLimitFor(const std::string& maxMemory, const std::string& threads) {
    MemoryLimit m;
    if (maxMemory.empty()) return m;
    // A value that does not parse is the work's to refuse, in its own words.
    try {
        m.asked = parseByteSize("--max-memory", maxMemory);
    } catch (const std::exception&) {
        return MemoryLimit{};
    }
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    try {
        if (!threads.empty()) n = unsigned(parseInteger("--threads", threads, 1, 1024));
    } catch (const std::exception&) {
    }
    m.process = processMemoryLimit(m.asked, n);
    return m;
}

int runSupervised(const std::function<int()>& work, double timeoutSeconds, const std::string& doing,
                  const MemoryLimit& memory) {
    const simhost::ChildEnd end =
        simhost::runInChild([&] { return inChild(work); }, timeoutSeconds, {}, {}, memory.process);
    using How = simhost::ChildEnd::How;
    if (end.how == How::Interrupted) return 128 + end.code;
    if (end.how == How::Returned) {
        sayWhenTheLimitWasReached(end, memory, "the module's process");
        return end.code;
    }
    say(howItEnded(end, timeoutSeconds, memory, "the module's process") + " " + doing +
        (reachedTheLimit(end, memory) ? "; --max-memory raises the limit" : ""));
    return 1;
}

int runSupervisedRender(const std::function<int()>& work, const SupervisedRender& how) {
    std::set<long long> inFlight;  // started, their files not complete
    std::set<long long> inModule;  // being rendered
    bool loading = false;
    auto frameOf = [](const std::string& line, std::string_view prefix) {
        long long f = 0;
        const char* first = line.data() + prefix.size();
        std::from_chars(first, line.data() + line.size(), f);
        return f;
    };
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
    const simhost::ChildEnd end = simhost::runInChild([&] { return inChild(work); }, how.timeoutSeconds, onNote,
                                                      moduleAtWork, how.memory.process);
    using How = simhost::ChildEnd::How;
    if (end.how == How::Returned) {
        sayWhenTheLimitWasReached(end, how.memory, "the render");
        return end.code;
    }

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
    say(howItEnded(end, how.timeoutSeconds, how.memory, "the render") + what +
        ", and no file of an unfinished frame was left" +
        (reachedTheLimit(end, how.memory) ? "; --max-memory raises the limit" : ""));
    return 1;
}

} // namespace vresk
