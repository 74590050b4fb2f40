#include "validator/Validator.h"

#include "Checks.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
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

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + '"';
}

class Reporter {
public:
    Reporter(const Options& o, std::ostream& out) : options_(o), out_(out) {}

    void header() {
        if (options_.json) return;
        out_ << "validating " << options_.modulePath << " at strictness " << options_.strictness
             << ", seed " << options_.seed << '\n'
             << std::flush;
    }

    void line(const CheckResult& r, const std::string& replay) {
        if (options_.json) {
            out_ << "{\"check\":" << jsonString(r.name) << ",\"level\":" << r.level
                 << ",\"passed\":" << (r.passed ? "true" : "false")
                 << ",\"detail\":" << jsonString(r.detail) << ",\"problems\":" << r.problems
                 << ",\"commands\":" << r.commands;
            if (!r.passed) out_ << ",\"seed\":" << options_.seed << ",\"replay\":" << jsonString(replay);
            out_ << "}\n" << std::flush;
            return;
        }
        out_ << (r.passed ? "PASS" : "FAIL") << "  L" << r.level << "  " << r.name;
        if (!r.detail.empty()) out_ << ": " << r.detail;
        if (!r.passed) {
            if (r.problems > 1) out_ << " (and " << r.problems - 1 << " more)";
            out_ << "\n      seed " << options_.seed << "; replay: " << replay;
        }
        out_ << '\n' << std::flush;
    }

    void summary(const Summary& s) {
        if (options_.json) {
            out_ << "{\"summary\":{\"module\":" << jsonString(options_.modulePath)
                 << ",\"strictness\":" << options_.strictness << ",\"seed\":" << options_.seed
                 << ",\"checks\":" << s.checks.size() << ",\"failed\":" << s.failed
                 << ",\"skipped\":" << s.skipped << ",\"commands\":" << s.commands
                 << ",\"parameterSets\":" << s.parameterSets << ",\"seconds\":" << s.seconds
                 << ",\"passed\":" << (s.ok() ? "true" : "false") << "}}\n"
                 << std::flush;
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

    CrashNote crashes;
    auto record = [&](const CheckDef& def) {
        crashes.set(def, options, session.replay(def.name));
        CheckResult r = runCheck(session, def);
        summary.commands += r.commands;
        if (!r.passed) ++summary.failed;
        report.line(r, session.replay(def.name));
        summary.checks.push_back(std::move(r));
    };

    // Loading always runs: everything else needs the module and its host.
    record(detail::loadCheck());
    const bool loaded = session.host != nullptr;

    std::vector<CheckDef> checks = detail::identityChecks();
    if (loaded) {
        for (auto* more : {&detail::renderChecks, &detail::faultChecks, &detail::threadChecks,
                           &detail::soakChecks})
            for (CheckDef& c : more(session)) checks.push_back(std::move(c));
    }
    for (const CheckDef& def : checks) {
        if (!selected(options, def)) continue;
        if (!loaded) {
            ++summary.skipped;
            continue;
        }
        record(def);
    }

    summary.parameterSets = session.parameterSets;
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.summary(summary);
    return summary;
}

int run(const Options& options, std::ostream& out) { return validate(options, out).ok() ? 0 : 1; }

} // namespace validator
