#include "validator/Validator.h"

#include "Checks.h"

#include <simhost/ChildProcess.h>
#include <simhost/CommandOutput.h>
#include <simhost/Json.h>
#include <simhost/Printable.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace validator {

const CheckResult* Summary::find(const std::string& name) const noexcept {
    for (const CheckResult& c : checks)
        if (c.name == name) return &c;
    return nullptr;
}

namespace {

using detail::CheckDef;
using detail::Probe;
using detail::Session;
namespace json = simhost::json;

class Reporter {
public:
    Reporter(const Options& o, std::ostream& out) : options_(o), out_(out) {}

    void header() {
        if (options_.json) return;
        out_ << "validating " << simhost::printable(options_.modulePath) << " at strictness " << options_.strictness
             << ", seed " << options_.seed << '\n'
             << std::flush;
    }

    void line(const CheckResult& r, const std::string& replay) {
        if (options_.json) {
            json::Value v{{"check", r.name}, {"level", r.level}, {"passed", r.passed},
                          {"detail", r.detail}, {"problems", r.problems}, {"commands", r.commands}};
            if (!r.passed) {
                v["seed"] = options_.seed;
                v["replay"] = replay;
            }
            out_ << json::text(v) << '\n' << std::flush;
            return;
        }
        out_ << (r.passed ? "PASS" : "FAIL") << "  L" << r.level << "  " << r.name;
        // A module's own words reach the terminal escaped.
        if (!r.detail.empty()) out_ << ": " << simhost::printableLine(r.detail);
        if (!r.passed) {
            if (r.problems > 1) out_ << " (and " << r.problems - 1 << " more)";
            out_ << "\n      seed " << options_.seed << "; replay: " << simhost::printable(replay);
        }
        out_ << '\n' << std::flush;
    }

    void summary(const Summary& s) {
        if (options_.json) {
            const json::Value v{{"module", options_.modulePath}, {"strictness", options_.strictness},
                                {"seed", options_.seed}, {"checks", s.checks.size()},
                                {"failed", s.failed}, {"skipped", s.skipped},
                                {"commands", s.commands}, {"parameterSets", s.parameterSets},
                                {"seconds", s.seconds}, {"passed", s.ok()}};
            out_ << json::text(json::Value{{"summary", v}}) << '\n' << std::flush;
            return;
        }
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", s.seconds);
        out_ << s.checks.size() << " checks run, " << s.failed << " failed";
        if (s.skipped) out_ << ", " << s.skipped << " skipped (the module did not load)";
        out_ << "; " << s.commands << " commands, " << s.parameterSets << " parameter sets, "
             << seconds << " s, seed " << options_.seed << '\n'
             << (s.ok() ? "the module passed" : "the module FAILED validation") << '\n'
             << std::flush;
    }

private:
    const Options& options_;
    std::ostream& out_;
};

// A module that crashes takes the validator with it; the check that was running
// and the line that replays it are written first. The text is made before each
// check starts, so the handler only writes it.
char crashNote[2048];
std::size_t crashNoteSize = 0;

constexpr int CrashSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT
#if !defined(_WIN32)
                                ,
                                SIGBUS
#endif
};

#if !defined(_WIN32)
struct sigaction previousHandlers[std::size(CrashSignals)];

extern "C" void onCrash(int signal) {
    if (::write(2, crashNote, crashNoteSize) < 0) {
        // Nothing more can be done from here.
    }
    // Whoever handled it before (a sanitizer, or the default) has it next: the
    // faulting instruction runs again, or abort() raises again.
    for (std::size_t i = 0; i < std::size(CrashSignals); ++i)
        if (CrashSignals[i] == signal) sigaction(signal, &previousHandlers[i], nullptr);
}
#else
using Handler = void (*)(int);
Handler previousHandlers[std::size(CrashSignals)];

extern "C" void onCrash(int signal) {
    std::fwrite(crashNote, 1, crashNoteSize, stderr);
    std::fflush(stderr);
    for (std::size_t i = 0; i < std::size(CrashSignals); ++i)
        if (CrashSignals[i] == signal) std::signal(signal, previousHandlers[i]);
    std::raise(signal);
}
#endif

class CrashNote {
public:
    CrashNote() {
        for (std::size_t i = 0; i < std::size(CrashSignals); ++i) {
#if !defined(_WIN32)
            struct sigaction a {};
            a.sa_handler = &onCrash;
            sigemptyset(&a.sa_mask);
            sigaction(CrashSignals[i], &a, &previousHandlers[i]);
#else
            previousHandlers[i] = std::signal(CrashSignals[i], &onCrash);
#endif
        }
    }
    ~CrashNote() {
        for (std::size_t i = 0; i < std::size(CrashSignals); ++i) {
#if !defined(_WIN32)
            sigaction(CrashSignals[i], &previousHandlers[i], nullptr);
#else
            std::signal(CrashSignals[i], previousHandlers[i]);
#endif
        }
    }
    CrashNote(const CrashNote&) = delete;
    CrashNote& operator=(const CrashNote&) = delete;

    void set(const CheckDef& def, const Options& o, const std::string& replay) {
        const std::string text = "CRASH  L" + std::to_string(def.level) + "  " + def.name +
                                 ": the module crashed the host while this check ran\n      seed " +
                                 std::to_string(o.seed) + "; replay: " + replay + '\n';
        crashNoteSize = std::min(text.size(), sizeof crashNote);
        std::memcpy(crashNote, text.data(), crashNoteSize);
    }
};

CheckResult runCheck(Session& session, const CheckDef& def) {
    Probe probe;
    try {
        def.body(session, probe);
    } catch (const std::bad_alloc&) {
        throw; // the host's machine, not the module: no finding
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& e) {
        // A check stops at a host error (a trap, settings the host refuses).
        probe.fail(std::string("stopped: ") + e.what());
    }
    CheckResult r;
    r.level = def.level;
    r.name = def.name;
    r.passed = probe.problems() == 0;
    r.detail = r.passed ? probe.note : probe.first();
    r.problems = probe.problems();
    r.commands = probe.commands;
    return r;
}

bool selected(const Options& o, const CheckDef& def) {
    return def.level <= o.strictness &&
           (o.only.empty() || def.name.find(o.only) != std::string::npos);
}

// The names of the checks, one a line, for a --only that matched none.
std::string checkList(const std::vector<CheckDef>& checks) {
    std::string out;
    for (const CheckDef& c : checks) out += "\n  L" + std::to_string(c.level) + "  " + c.name;
    return out;
}

// What a child running the checks tells its parent: the check it starts, and how
// the check ended. Tabs separate the fields; names hold none.
constexpr std::string_view BeginNote = "check\t";
constexpr std::string_view EndNote = "result\t";
constexpr std::string_view UsageNote = "usage\t";

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = line.find('\t', from)) != std::string::npos; from = at + 1)
        out.push_back(line.substr(from, at - from));
    out.push_back(line.substr(from));
    return out;
}

} // namespace

Summary validate(const Options& options, std::ostream& out) {
    if (options.strictness < MinStrictness || options.strictness > MaxStrictness)
        throw std::invalid_argument("strictness must be " + std::to_string(MinStrictness) + " to " +
                                    std::to_string(MaxStrictness));
    if (options.modulePath.empty()) throw std::invalid_argument("no module to validate");

    const auto start = std::chrono::steady_clock::now();
    Session session(options, out);
    Reporter report(options, out);
    Summary summary;
    report.header();

    // In a child the parent watches for crashes and names the check itself.
    std::optional<CrashNote> crashes;
    if (!simhost::inChild()) crashes.emplace();
    auto begin = [&](const CheckDef& def) {
        const std::string replay = session.replay(def.name);
        if (crashes) crashes->set(def, options, replay);
        simhost::childNote(std::string(BeginNote) + std::to_string(def.level) + '\t' + def.name + '\t' + replay);
    };
    auto finish = [&](const CheckDef& def, CheckResult r) {
        summary.commands += r.commands;
        if (!r.passed) ++summary.failed;
        report.line(r, session.replay(def.name));
        simhost::childNote(std::string(EndNote) + (r.passed ? "1\t" : "0\t") + std::to_string(r.commands));
        summary.checks.push_back(std::move(r));
    };

    // Loading always runs: everything else needs the module and its host. Its
    // line waits until the selection is known to match something.
    const CheckDef load = detail::loadCheck();
    begin(load);
    CheckResult loadResult = runCheck(session, load);
    const bool loaded = session.host != nullptr;

    std::vector<CheckDef> checks = detail::identityChecks();
    if (loaded) {
        for (auto* more : {&detail::renderChecks, &detail::faultChecks, &detail::threadChecks,
                           &detail::soakChecks})
            for (CheckDef& c : more(session)) checks.push_back(std::move(c));
        if (!options.only.empty() &&
            std::none_of(checks.begin(), checks.end(), [&](const CheckDef& c) { return selected(options, c); })) {
            const bool above = std::any_of(checks.begin(), checks.end(), [&](const CheckDef& c) {
                return c.name.find(options.only) != std::string::npos;
            });
            throw std::invalid_argument(
                "--only '" + options.only + "' matches no check" +
                (above ? " at strictness " + std::to_string(options.strictness) + " (raise --strictness)" : "") +
                "; the checks are:" + checkList(checks));
        }
    }
    finish(load, std::move(loadResult));

    for (const CheckDef& def : checks) {
        // No one reads what follows (`| head -1`): the checks stop here.
        if (out.bad()) break;
        if (!selected(options, def)) continue;
        if (!loaded) {
            ++summary.skipped;
            continue;
        }
        begin(def);
        finish(def, runCheck(session, def));
    }

    summary.parameterSets = session.parameterSets;
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.summary(summary);
    return summary;
}

namespace {

// What the child said of its checks: each one begun and ended, and a mistake
// in the call it found.
struct ChildNotes {
    Summary seen;
    std::vector<std::string> current; // level, name, replay of the check running
    std::string usage;

    void take(const std::string& line) {
        if (line.rfind(BeginNote, 0) == 0) {
            current = fields(line.substr(BeginNote.size()));
        } else if (line.rfind(EndNote, 0) == 0) {
            const std::vector<std::string> f = fields(line.substr(EndNote.size()));
            CheckResult r;
            r.passed = f.at(0) == "1";
            r.commands = std::stoull(f.at(1));
            if (!r.passed) ++seen.failed;
            seen.commands += r.commands;
            seen.checks.push_back(std::move(r));
            current.clear();
        } else if (line.rfind(UsageNote, 0) == 0) {
            usage = line.substr(UsageNote.size());
        }
    }
};

// The checks as the child runs them: its exit code, and what went wrong said
// on standard error or, for a mistake in the call, in a note.
int validateInChild(const Options& options, std::ostream& out) {
    try {
        return simhost::finishCommandOutput(validate(options, out).ok() ? 0 : 1);
    } catch (const std::invalid_argument& e) {
        // Lines break at tabs in the notes' fields, not in a message.
        std::string text = e.what();
        for (char& c : text)
            if (c == '\n') c = '\t';
        simhost::childNote(std::string(UsageNote) + text);
        return 2;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vresk: the validation could not go on: out of memory (vresk's, not the "
                             "module's fault)\n");
        return 1;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "vresk: the validation could not go on: %s (vresk's, not the module's fault)\n",
                     e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vresk: %s\n", e.what());
        return 1;
    }
}

// "1.50 GB (--max-memory 0.02 GB, and 1.48 GB for vresk's own code and threads)"
std::string memoryLimitText(const Options& options) {
    char text[128];
    std::snprintf(text, sizeof text, "%.2f GB (--max-memory %.2f GB, and %.2f GB for vresk's own code and threads)",
                  double(options.memoryLimitBytes) / double(1u << 30), double(options.memoryAskedBytes) / double(1u << 30),
                  double(options.memoryLimitBytes - options.memoryAskedBytes) / double(1u << 30));
    return text;
}

// The check the child was in when the module ended it, failed with how it
// ended; `replay` the command that runs it again.
CheckResult endedCheck(const Options& options, const std::vector<std::string>& current, const simhost::ChildEnd& end,
                       const std::string& limitText, std::string& replay) {
    using How = simhost::ChildEnd::How;
    CheckResult r;
    r.passed = false;
    r.problems = 1;
    if (current.size() == 3) {
        r.level = std::atoi(current[0].c_str());
        r.name = current[1];
        replay = current[2];
    } else {
        // Between checks: while the module was unloaded, or the host went away.
        r.level = MinStrictness;
        r.name = "unload";
        replay = "vresk validate " + options.modulePath + " --strictness " +
                 std::to_string(options.strictness) + " --seed " + std::to_string(options.seed);
    }
    if (!limitText.empty()) {
        r.detail = "the host's process reached its memory limit of " + limitText +
                   " while this check ran, and could not go on (--max-memory raises the limit)";
    } else switch (end.how) {
    case How::Exited:
        r.detail = "the module ended the host's process (exit status " + std::to_string(end.code) +
                   ") while this check ran";
        break;
    case How::Signalled:
        r.detail = "the module crashed the host (" + simhost::signalName(end.code) + ") while this check ran";
        break;
    case How::Tampered:
        r.detail = "the module wrote into the host's progress channel while this check ran (it was stopped; "
                   "nothing it said is trusted)";
        break;
    case How::TimedOut: {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", options.timeoutSeconds);
        r.detail = std::string("the check did not finish within ") + limit +
                   " s (--timeout); the host's process was stopped";
        break;
    }
    default: break;
    }
    r.detail += "; the checks after it were not run";
    return r;
}

// Runs the checks in a child process and reports for it when it ends other than
// by finishing: the check it was in fails, naming how the module ended it.
int runIsolated(const Options& options, std::ostream& out) {
    const auto start = std::chrono::steady_clock::now();
    ChildNotes notes;
    const simhost::ChildEnd end = simhost::runInChild([&] { return validateInChild(options, out); },
                                                      options.timeoutSeconds,
                                                      [&](const std::string& line) { notes.take(line); }, {},
                                                      options.memoryLimitBytes);

    using How = simhost::ChildEnd::How;
    // The child held what --max-memory names: an allocation the limit refused
    // is what ended it, whoever then ended the process.
    const bool overLimit =
        end.memoryLimited && options.memoryAskedBytes > 0 && end.peakBytes >= options.memoryAskedBytes;
    const std::string limitText = overLimit ? memoryLimitText(options) : std::string();
    if (end.how == How::Returned) {
        if (overLimit && end.code == 1)
            std::fprintf(stderr, "vresk: the host's process reached its memory limit of %s; --max-memory raises the limit\n",
                         limitText.c_str());
        if (end.code == 2 && !notes.usage.empty()) {
            for (char& c : notes.usage)
                if (c == '\t') c = '\n';
            throw std::invalid_argument(notes.usage);
        }
        return end.code;
    }
    if (end.how == How::Interrupted) return 128 + end.code;
    // The host's own failure is no finding about the module.
    if (end.how == How::HostFault && !overLimit)
        throw std::runtime_error("the validation could not go on: vresk itself failed, not the module (" + end.fault +
                                 ")");

    std::string replay;
    const CheckResult r = endedCheck(options, notes.current, end, limitText, replay);
    Reporter report(options, out);
    report.line(r, replay);
    Summary& seen = notes.seen;
    ++seen.failed;
    seen.checks.push_back(r);
    seen.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.summary(seen);
    return 1;
}

} // namespace

int run(const Options& options, std::ostream& out) {
    if (options.isolate && simhost::childProcessesAvailable()) return runIsolated(options, out);
    return validate(options, out).ok() ? 0 : 1;
}

} // namespace validator
