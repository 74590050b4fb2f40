// Level 7: every host call the effect examines refused in turn, suites handed
// over wrongly, and records a host may leave empty. The command's result must be
// what the host contract says, and nothing may stay held on any way out.
#include "Checks.h"

#include <algorithm>
#include <map>
#include <set>

namespace validator::detail {

namespace {

using simhost::Op;
using simhost::SuiteMode;

// What a refused call must turn into.
enum class Expect {
    Code,     // examined: the host's code is the command's result
    Same,     // not examined: the result is that of the command without the fault
    Internal  // a pixel format that was never written: ErrInternal
};

struct OpRule {
    Op op;
    Expect expect;
};

constexpr OpRule OpRules[] = {
    {Op::CheckoutParam, Expect::Same},      {Op::CheckinParam, Expect::Same},
    {Op::AddParam, Expect::Code},           {Op::CopyWorldRect, Expect::Code},
    {Op::FillWorld, Expect::Code},          {Op::FormatText, Expect::Same},
    {Op::ReleaseSuite, Expect::Same},       {Op::GetPixelFormat, Expect::Internal},
    {Op::IterateWorld, Expect::Code},       {Op::SubpixelSample, Expect::Code},
    {Op::AreaSample, Expect::Code},         {Op::CheckoutLayer, Expect::Code},
    {Op::CheckoutLayerPixels, Expect::Code}, {Op::CheckoutOutput, Expect::Code},
};

// A code of the host's own per operation, so a wrong one that comes back names it.
KxErr codeFor(Op op) { return 7100 + KxErr(op); }

const char* modeText(SuiteMode m) {
    switch (m) {
    case SuiteMode::Refused: return "refused";
    case SuiteMode::ZeroNoTable: return "code 0 and no table";
    case SuiteMode::ErrorWithTable: return "an error code with a table";
    case SuiteMode::Normal: break;
    }
    return "normal";
}

struct Scenario {
    std::string name;
    int32_t command;      // the command under test
    std::optional<Scene> scene; // render-type commands
};

struct Result {
    simhost::CommandOutcome outcome;
    std::optional<simhost::Image> output;
};

Result runScenario(Session& s, const Scenario& sc, Probe& p, const Tweak* tweak,
                   simhost::CallLog* log) {
    if (!sc.scene) {
        auto cmd = s.host->prepare(sc.command);
        cmd->log = log;
        if (tweak) {
            cmd->faults = tweak->faults;
            if (tweak->arrange) tweak->arrange(*cmd);
        }
        Result r{s.host->run(*cmd), std::nullopt};
        ++p.commands;
        return r;
    }
    Tweak pre;
    if (sc.command == CmdSmartPreRender) {
        if (tweak) pre = *tweak;
        pre.onPreRender = true;
        tweak = &pre;
    }
    SceneRun run = s.render(*sc.scene, p, tweak, log);
    Result r;
    if (sc.command == CmdSmartPreRender) {
        r.outcome = *run.preRender;
    } else if (run.render) {
        r.outcome = *run.render;
        r.output = std::move(run.output);
    } else {
        // The pre-render before the command under test failed: report it as the outcome.
        r.outcome = *run.preRender;
    }
    return r;
}

// The scenario's first run, unfaulted and logged: what it calls, how often.
struct Baseline {
    KxErr code = 0;
    std::map<std::string, uint32_t> calls; // by operation
    std::set<std::pair<std::string, int32_t>> suites;
};

Baseline baseline(Session& s, const Scenario& sc, Probe& p) {
    simhost::CallLog log;
    const Result r = runScenario(s, sc, p, nullptr, &log);
    s.expectOutcome(r.outcome, 0, p, sc.name + " without faults");
    Baseline b;
    b.code = r.outcome.code;
    for (const simhost::CallRecord& rec : log.records()) {
        if (rec.command != sc.command) continue;
        ++b.calls[rec.operation];
        if (rec.operation == "acquireSuite") {
            const std::string* name = rec.arg("name");
            const std::string* version = rec.arg("version");
            if (name && version && name->size() >= 2)
                b.suites.insert({name->substr(1, name->size() - 2), std::stoi(*version)});
        }
    }
    return b;
}

void expectResult(Session& s, Probe& p, const Result& r, KxErr code, const std::string& label) {
    s.expectOutcome(r.outcome, code, p, label);
    if (r.output) s.expectFinite(*r.output, p, label);
}

void checkRefusals(Session& s, Probe& p, const Scenario& sc) {
    s.setDefaults();
    const Baseline b = baseline(s, sc, p);
    int cases = 0;
    for (const OpRule& rule : OpRules) {
        const auto found = b.calls.find(simhost::opName(rule.op));
        if (found == b.calls.end()) continue;
        const uint32_t count = found->second;
        // Each of the first calls in turn, the last, and every call at once.
        std::set<uint32_t> nths;
        for (uint32_t n = 1; n <= std::min<uint32_t>(count, 3); ++n) nths.insert(n);
        nths.insert(count);
        nths.insert(0);
        for (const uint32_t nth : nths) {
            Tweak t;
            const KxErr code = codeFor(rule.op);
            t.faults.fail(rule.op, code, nth);
            const Result r = runScenario(s, sc, p, &t, nullptr);
            const KxErr want = rule.expect == Expect::Code     ? code
                               : rule.expect == Expect::Internal ? KxErr(ErrInternal)
                                                                 : b.code;
            expectResult(s, p, r, want,
                         sc.name + ", " + simhost::opName(rule.op) +
                             (nth ? " call " + std::to_string(nth) + " of " + std::to_string(count)
                                  : std::string(" every call")) +
                             " refused with " + std::to_string(code));
            ++cases;
        }
    }
    p.note = std::to_string(cases) + " refusals";
}

void checkSuites(Session& s, Probe& p, const Scenario& sc) {
    s.setDefaults();
    const Baseline b = baseline(s, sc, p);
    int cases = 0;
    for (const auto& [name, version] : b.suites) {
        const bool worldSuite = name == KX_WORLD_SUITE;
        // A float world is told apart only through the world suite: a host that
        // hands out float worlds serves it.
        if (worldSuite && sc.scene && sc.scene->depth == Depth::Float) continue;
        for (const SuiteMode mode : {SuiteMode::Refused, SuiteMode::ZeroNoTable, SuiteMode::ErrorWithTable}) {
            Tweak t;
            t.faults.suite(name, version, mode, 7200);
            const Result r = runScenario(s, sc, p, &t, nullptr);
            // Without the world suite the format follows the world's flags; any
            // other suite the effect asked for is one it cannot do without.
            expectResult(s, p, r, worldSuite ? b.code : KxErr(ErrInternal),
                         sc.name + ", \"" + name + "\" " + modeText(mode));
            ++cases;
        }
    }
    p.note = std::to_string(b.suites.size()) + " suites, " + std::to_string(cases) + " cases";
}

bool allZero(const simhost::Image& image) {
    return image.samePixels(simhost::Image(image.width(), image.height(), image.depth()));
}

// What any correct module must do when the host leaves a record empty or answers
// oddly. The codes are the module's own: only failing or succeeding is judged.
enum class Must {
    Fail,    // it has nothing to do the work with
    Succeed, // nothing stands in its way
    Cope,    // either, as its design needs
};

// Whatever it answers, a module holds nothing afterwards, writes no value that is
// not finite, and leaves the output as it found it when it reports a failure.
void judgeRecord(const Session& s, Probe& p, const simhost::CommandOutcome& o,
                 const std::optional<simhost::Image>& output, Must must, const std::string& label) {
    s.expectOutcome(o, o.code, p, label); // the balance
    const std::string name = simhost::commandName(o.command);
    if (must == Must::Fail) p.expect(o.code != 0, label + ": " + name + " returned 0, expected a failure");
    if (must == Must::Succeed)
        p.expect(o.code == 0, label + ": " + name + " returned " + std::to_string(o.code) + ", expected 0");
    if (!output) return;
    s.expectFinite(*output, p, label);
    if (o.code != 0) p.expect(allZero(*output), label + ": the output was written by a failed " + name);
}

// One record a host may leave empty or one odd answer, and what it asks of a module.
struct RecordCase {
    const char* label;
    bool smart;
    Must must;
    Tweak tweak;
    bool emptyInput = false;
};

std::vector<RecordCase> recordCases(bool smart) {
    auto noBroker = [](simhost::Command& c) { c.input.suiteBroker = nullptr; };
    auto faults = [](auto set) {
        Tweak t;
        set(t.faults);
        return t;
    };
    Tweak preNoBroker;
    preNoBroker.onPreRender = true;
    preNoBroker.arrange = noBroker;
    // Without a broker a module may still render through its records alone; given
    // no worlds or a format that says nothing, it may give up or fall back (on the
    // world's flags, say). Nothing to render is no failure.
    std::vector<RecordCase> cases = {
        {"render without a suite broker", false, Must::Cope, Tweak{{}, false, noBroker}},
        {"render without an output world", false, Must::Fail,
         Tweak{{}, false, [](simhost::Command& c) { c.outputWorld = nullptr; }}},
    };
    if (!smart) return cases;
    const std::vector<RecordCase> more = {
        {"smart pre-render without a suite broker", true, Must::Cope, preNoBroker},
        {"smart render without a suite broker", true, Must::Cope, Tweak{{}, false, noBroker}},
        {"smart render given no input world", true, Must::Cope,
         faults([](simhost::FaultPlan& f) { f.nullLayerPixels = true; })},
        {"smart render given no output world", true, Must::Cope,
         faults([](simhost::FaultPlan& f) { f.nullOutputWorld = true; })},
        {"smart render whose pixel format is never written", true, Must::Cope,
         faults([](simhost::FaultPlan& f) { f.formatUnwritten = true; })},
        {"smart render whose pixel format is reported as unknown", true, Must::Cope,
         faults([](simhost::FaultPlan& f) { f.reportedFormat = PixelFormat(FormatUnknown); })},
        {"smart render of a pixel format no effect renders", true, Must::Cope,
         faults([](simhost::FaultPlan& f) { f.reportedFormat = PixelFormat(0x21212121); })}, // "!!!!"
        {"smart render of an empty request", true, Must::Succeed,
         Tweak{{}, false, [](simhost::Command& c) { c.request.rect.right = c.request.rect.left; }}},
        {"smart render of an empty input", true, Must::Succeed, {}, true},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

void checkRecords(Session& s, Probe& p, Depth depth) {
    s.setDefaults();
    int cases = 0;
    for (const RecordCase& c : recordCases(s.caps.smart)) {
        Scene sc;
        sc.depth = depth;
        sc.width = 32;
        sc.height = 24;
        sc.smart = c.smart;
        if (c.emptyInput) sc.inputCrop = Rect{0, 0, 0, 0};
        Tweak t = c.tweak;
        const SceneRun run = s.render(sc, p, &t);
        ++cases;
        if (!run.render && !t.onPreRender) {
            p.fail(std::string(c.label) + ": the smart pre-render before it failed");
            continue;
        }
        judgeRecord(s, p, run.last(), run.output, c.must, c.label);
    }
    // The interface hands these commands everything they need in their records.
    for (const int32_t c : {int32_t(CmdAbout), int32_t(CmdGlobalSetup), int32_t(CmdParamsSetup)}) {
        auto cmd = s.host->prepare(c);
        cmd->input.suiteBroker = nullptr;
        const simhost::CommandOutcome o = s.host->run(*cmd);
        ++p.commands;
        ++cases;
        judgeRecord(s, p, o, std::nullopt, Must::Succeed, "command " + std::to_string(c) + " without a suite broker");
    }
    p.note = std::to_string(cases) + " cases";
}

std::vector<Scenario> scenarios(const Session& s) {
    std::vector<Scenario> v;
    v.push_back({"about", CmdAbout, std::nullopt});
    v.push_back({"parameter setup", CmdParamsSetup, std::nullopt});
    for (const Depth d : s.caps.depths())
        for (const int32_t q : {0, 1}) {
            Scene sc;
            sc.depth = d;
            sc.quality = q;
            sc.width = 32;
            sc.height = 24;
            const std::string tail = depthText(d) + (q ? " hq" : "");
            v.push_back({"render " + tail, CmdRender, sc});
            if (!s.caps.smart) continue;
            sc.smart = true;
            if (q == 0) v.push_back({"smart pre-render " + depthText(d), CmdSmartPreRender, sc});
            v.push_back({"smart render " + tail, CmdSmartRender, sc});
        }
    return v;
}

} // namespace

std::vector<CheckDef> faultChecks(const Session& session) {
    std::vector<CheckDef> checks;
    for (const Scenario& sc : scenarios(session))
        checks.push_back({7, "refusals " + sc.name, [sc](Session& s, Probe& p) { checkRefusals(s, p, sc); }});
    for (const Scenario& sc : scenarios(session))
        if (sc.scene && sc.command != CmdSmartPreRender) // the pre-render asks for no suite
            checks.push_back({7, "suites " + sc.name, [sc](Session& s, Probe& p) { checkSuites(s, p, sc); }});
    for (const Depth d : session.caps.depths())
        checks.push_back({7, "host records " + depthText(d), [d](Session& s, Probe& p) { checkRecords(s, p, d); }});
    return checks;
}

} // namespace validator::detail
