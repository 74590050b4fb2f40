// Levels 9 and 10: frames rendered on many threads at once against a serial run,
// and a long seeded soak of commands in random order.
#include "Checks.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace validator::detail {

// A nonzero option overrides the strictness; otherwise the soak gets 10000 commands from
// strictness 10 on. 0 means no soak, and soakChecks then lists none.
uint32_t soakCommands(const Options& options) {
    if (options.soakCommands) return options.soakCommands;
    return options.strictness >= 10 ? 10000 : 0;
}

namespace {

// One frame and its serial result. The list is filled before the threads start and only read by
// them, so it needs no lock.
struct Job {
    Scene scene;
    SceneRun reference;
};

// Both sides missing counts as equal, which is how two plain renders compare; bounds on one side
// only are a difference.
bool sameBounds(const std::optional<PreRenderOutput>& a, const std::optional<PreRenderOutput>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    auto same = [](const Rect& x, const Rect& y) {
        return x.left == y.left && x.top == y.top && x.right == y.right && x.bottom == y.bottom;
    };
    return same(a->resultRect, b->resultRect) && same(a->maxResultRect, b->maxResultRect);
}

// The origins are compared as well as the pixels, so the same picture placed elsewhere is a
// difference.
bool sameOutput(const std::optional<simhost::Image>& a, const std::optional<simhost::Image>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->originX() == b->originX() && a->originY() == b->originY() && a->samePixels(*b);
}

// Every frame of an animation, rendered serially on one kernel thread, then by
// many threads at once, repeated, on a host with many kernel threads: every
// result must equal its serial one byte for byte.
void checkThreads(Session& s, Probe& p, Depth depth) {
    // The depth is part of the name that is hashed, so each depth has its own sequence and replays
    // alone.
    Random rng(seedFor(s.options.seed, "threads " + depthText(depth)));
    constexpr int32_t Frames = 8, W = 48, H = 40;
    constexpr unsigned Threads = 6, Repeats = 2;
    // 0 means 8 kernel threads. A given count is raised to at least 2: asking for 1 gives 2, so
    // the parallel host differs from the serial one.
    const unsigned kernelThreads = s.options.threads ? std::max(2u, s.options.threads) : 8u;

    auto serial = s.newHost(1);
    auto parallel = s.newHost(kernelThreads);
    // Both hosts must hold the same keyframes or the comparison means nothing, so each setAnimated
    // call draws from a copy of the same generator state.
    Random values = rng;
    s.setAnimated(*serial, values, W, H, Frames);
    values = rng;
    s.setAnimated(*parallel, values, W, H, Frames);
    // Moves rng past the draws the keyframes used, so the thread seeds below do not repeat them.
    rng = values;
    s.parameterSets += Frames;
    const std::string animation = s.valuesText(*serial);

    std::vector<Job> jobs;
    for (int32_t f = 0; f < Frames; ++f)
        for (const bool smart : {false, true}) {
            if (smart && !s.caps.smart) continue;
            Scene sc;
            sc.depth = depth;
            sc.smart = smart;
            sc.quality = int32_t(f % 2);
            sc.frame = f;
            sc.width = W;
            sc.height = H;
            // Frames 2 and 5 of the 8 render at half size on both axes, so full and reduced frames
            // run side by side.
            if (f % 3 == 2) sc.downsampleX = sc.downsampleY = Ratio{1, 2};
            // The reference is kept even when expectClean finds fault with it; the threads are
            // still compared against it.
            jobs.push_back({sc, s.render(*serial, sc, p)});
            s.expectClean(jobs.back().reference, sc, p, "serial, " + animation);
        }

    // One probe per thread, made up front: the threads record without a lock, and the vector does
    // not grow while they hold references into it.
    std::vector<Probe> probes(Threads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < Threads; ++t) {
        // The init capture runs here, on the starting thread, so each shuffle seed depends on the
        // loop order and not on scheduling. t is copied because the loop goes on changing it.
        threads.emplace_back([&, t, order = Random(rng.next())]() mutable {
            Probe& tp = probes[t];
            // An exception that left the thread's function would end the whole process through
            // std::terminate; here it becomes a finding of this thread.
            try {
                for (unsigned r = 0; r < Repeats; ++r) {
                    std::vector<std::size_t> idx(jobs.size());
                    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
                    // A Fisher-Yates shuffle from the end: with 16 jobs, slot 15 swaps with one of
                    // 0 to 15, then slot 14 with one of 0 to 14. Each round has its own order, so
                    // different frames meet on the shared host.
                    for (std::size_t i = idx.size(); i > 1; --i)
                        std::swap(idx[i - 1], idx[std::size_t(order.between(0, int64_t(i) - 1))]);
                    for (const std::size_t i : idx) {
                        const Job& job = jobs[i];
                        const SceneRun run = s.render(*parallel, job.scene, tp);
                        const std::string label = "thread " + std::to_string(t) + ", " + job.scene.describe();
                        s.expectClean(run, job.scene, tp, label);
                        tp.expect(sameBounds(run.bounds, job.reference.bounds),
                                  label + ": the pre-render's bounds differ from the serial run's");
                        tp.expect(sameOutput(run.output, job.reference.output),
                                  label + ": the output differs from the serial run's");
                    }
                }
            } catch (const std::exception& e) {
                tp.fail("thread " + std::to_string(t) + " stopped: " + e.what());
            }
        });
    }
    // The probes may be read only after the joins. They merge in thread order, not in the order
    // the threads finished.
    for (std::thread& t : threads) t.join();
    for (const Probe& tp : probes) p.merge(tp);
    p.note = std::to_string(jobs.size()) + " frames, " + std::to_string(Threads) + " threads x " +
             std::to_string(Repeats) + " rounds on " + std::to_string(kernelThreads) + " kernel threads";
}

// ------------------------------------------------------------------ soak

using simhost::Op;

// Faults the soak throws in, with the results they may give: the fault may hit
// a call the command never reaches, so success is allowed as well.
struct SoakFault {
    Op op;
    KxErr otherwise; // the result when the call is reached (0: the command's own)
};

// Where the second field is 0, soakFault injects 7300 but does not allow it as a result: the
// effect has to finish with 0 despite the refusal.
constexpr SoakFault SoakFaults[] = {
    {Op::CheckoutParam, 0},      {Op::CheckinParam, 0},      {Op::FillWorld, 7301},
    {Op::CopyWorldRect, 7302},   {Op::IterateWorld, 7303},   {Op::SubpixelSample, 7304},
    {Op::AreaSample, 7305},      {Op::ReleaseSuite, 0},      {Op::GetPixelFormat, ErrInternal},
    {Op::CheckoutLayer, 7306},   {Op::CheckoutLayerPixels, 7307}, {Op::CheckoutOutput, 7308},
};

const char* suiteOf(Depth d, bool sampling) {
    switch (d) {
    case Depth::Bits8: return sampling ? KX_SAMPLING8_SUITE : KX_ITERATE8_SUITE;
    case Depth::Bits16: return sampling ? KX_SAMPLING16_SUITE : KX_ITERATE16_SUITE;
    case Depth::Float: return sampling ? KX_SAMPLINGFLOAT_SUITE : KX_ITERATEFLOAT_SUITE;
    }
    return "";
}

// The commands outside rendering, a few in a hundred: true when `roll` picked one
// and it was sent.
bool soakLowLevel(Session& s, Probe& p, Random& rng, int64_t roll, const std::string& at) {
    // Rolls 0 to 3 send about, 4 and 5 global setup, 6 and 7 parameter setup, 8 to 10 an unknown
    // command. From 11 on nothing is sent and the caller renders.
    int32_t command = 0;
    std::string label;
    if (roll < 4) {
        command = CmdAbout;
        label = at + ", about";
    } else if (roll < 6) {
        command = CmdGlobalSetup;
        label = at + ", global setup";
    } else if (roll < 8) {
        command = CmdParamsSetup;
        label = at + ", parameter setup";
    } else if (roll < 11) {
        // A command the effect does not handle.
        command = int32_t(rng.between(-100, 100));
        // A draw that hits a known command is moved up by 1000, into 900 to 1100, so that no
        // render goes out without its scene.
        if (command == CmdAbout || command == CmdGlobalSetup || command == CmdParamsSetup || command == CmdRender ||
            command == CmdSmartPreRender || command == CmdSmartRender)
            command = 1000 + command;
        label = at + ", command " + std::to_string(command);
    } else {
        return false;
    }
    auto cmd = s.host->prepare(command);
    const simhost::CommandOutcome o = s.host->run(*cmd);
    // Counted by hand because this path bypasses Session::render, which does its own counting;
    // checkSoak's loop ends on this count.
    ++p.commands;
    s.expectOutcome(o, 0, p, label);
    if (command == CmdAbout)
        p.expect(std::memchr(cmd->output.messageText, 0, MessageTextSize) != nullptr,
                 label + ": the about text is not terminated");
    return true;
}

// A render of any depth, path, quality, scale, size, padding and frame.
Scene soakScene(const Session& s, Random& rng) {
    static const std::vector<Ratio> factors = {{1, 1}, {1, 2}, {1, 3}, {1, 4}};
    static const std::vector<Ratio> aspects = {{1, 1}, {10, 11}, {2, 1}, {1, 2}};
    // The scene is a function of the draws and their order: adding, removing or moving one changes
    // what a given seed replays from there on.
    const std::vector<Depth> depths = s.caps.depths();
    Scene sc;
    sc.depth = rng.pick(depths);
    sc.smart = s.caps.smart && rng.chance(0.5);
    sc.quality = int32_t(rng.between(0, 2)); // 2 is normal quality too
    sc.downsampleX = rng.pick(factors);
    // Seven in ten scale both axes alike; the rest draw again and may still land on the same
    // factor.
    sc.downsampleY = rng.chance(0.7) ? sc.downsampleX : rng.pick(factors);
    sc.pixelAspect = rng.pick(aspects);
    sc.width = int32_t(rng.between(0, 48));
    sc.height = int32_t(rng.between(0, 40));
    sc.rowPadding = int32_t(rng.between(0, 16)) * 4;
    sc.frame = int32_t(rng.between(0, 240));
    if (!sc.smart && rng.chance(0.2)) {
        sc.outputOriginX = int32_t(rng.between(-20, 20));
        sc.outputOriginY = int32_t(rng.between(-20, 20));
        sc.inputOriginX = int32_t(rng.between(-20, 20));
        sc.inputOriginY = int32_t(rng.between(-20, 20));
    }
    // The edges are drawn independently, so a request may stick out of the layer or be inverted:
    // at width 30, left 25 with right 5. Braced initialisers run left to right, which keeps the
    // draw order fixed.
    if (sc.smart && rng.chance(0.2))
        sc.request = Rect{int32_t(rng.between(-10, sc.width)), int32_t(rng.between(-10, sc.height)),
                          int32_t(rng.between(0, sc.width + 10)), int32_t(rng.between(0, sc.height + 10))};
    return sc;
}

// A fault for a render step, and the results it allows.
struct SoakFaultPlan {
    Tweak tweak;
    std::vector<KxErr> allowed{0};
    std::string what;
};

// Called with rolls from 70 up: 70 to 87 refuse a host call, 88 to 94 tamper with a suite, 95 to
// 99 remove the broker.
SoakFaultPlan soakFault(const Scene& sc, Random& rng, int64_t roll) {
    SoakFaultPlan plan;
    Tweak& t = plan.tweak;
    if (roll < 88) {
        const SoakFault& f = SoakFaults[std::size_t(rng.between(0, int64_t(std::size(SoakFaults)) - 1))];
        const uint32_t nth = uint32_t(rng.between(0, 3));
        const KxErr code = f.otherwise ? f.otherwise : 7300;
        t.faults.fail(f.op, code, nth);
        if (f.otherwise) plan.allowed.push_back(f.otherwise);
        // In a smart scene this fault is aimed at the pre-render, and the smart render is then not
        // sent.
        t.onPreRender = sc.smart && f.op == Op::CheckoutLayer;
        plan.what = std::string(simhost::opName(f.op)) + " call " + std::to_string(nth) + " refused";
    } else if (roll < 95) {
        const bool world = sc.depth != Depth::Float && rng.chance(0.3);
        const char* name = world ? KX_WORLD_SUITE : suiteOf(sc.depth, rng.chance(0.5));
        const auto mode = simhost::SuiteMode(rng.between(1, 3));
        t.faults.suite(name, world ? KX_WORLD_SUITE_VERSION : KX_PIXEL_SUITE_VERSION, mode, 7309);
        // A pixel suite handed over wrongly may end in ErrInternal, but with the world suite only
        // 0 is accepted. 7309 itself is allowed in neither case.
        if (!world) plan.allowed.push_back(ErrInternal);
        plan.what = std::string("suite \"") + name + "\" mode " + std::to_string(int(mode));
    } else {
        t.arrange = [](simhost::Command& c) { c.input.suiteBroker = nullptr; };
        t.onPreRender = sc.smart && rng.chance(0.5);
        // Replaces the default list instead of adding to it: without a broker, success is a
        // failure too.
        plan.allowed = {ErrInternal};
        plan.what = "no suite broker";
    }
    return plan;
}

void expectSoakRun(const Session& s, Probe& p, const SceneRun& run, const SoakFaultPlan& plan,
                   const std::string& label) {
    const simhost::CommandOutcome& o = run.last();
    const std::string l = label + ", " + plan.what;
    // After a result that is not allowed, the balance and output are not judged, so one fault
    // gives one problem.
    if (!p.expect(std::find(plan.allowed.begin(), plan.allowed.end(), o.code) != plan.allowed.end(),
                  l + ": returned " + std::to_string(o.code)))
        return;
    p.expect(o.balance.clean(), l + ": " + o.balance.describe());
    // When the pre-render was itself under test, o refers to it and it has been judged above.
    // Otherwise it ran without the fault and must have returned 0 cleanly.
    if (run.preRender && &o != &*run.preRender) s.expectOutcome(*run.preRender, 0, p, l + " (its pre-render)");
    if (run.output) s.expectFinite(*run.output, p, l);
}

// Commands of every kind at random, two in three clean renders, the rest renders
// with a refused call, a suite handed over wrongly or no broker.
void checkSoak(Session& s, Probe& p) {
    Random rng(seedFor(s.options.seed, "soak"));
    const uint32_t total = soakCommands(s.options);
    uint32_t step = 0;
    // Counts commands, not steps: a smart frame can send two, so the total may be passed by one.
    while (p.commands < total) {
        const std::string at = "command " + std::to_string(p.commands + 1) + " (step " +
                               std::to_string(step++) + ")";
        // This one roll settles the whole step: under 11 a command outside rendering, 11 to 69 a
        // clean render, 70 and up a faulty one.
        const int64_t roll = rng.between(0, 99);
        if (soakLowLevel(s, p, rng, roll, at)) continue;

        const Scene sc = soakScene(s, rng);
        // Scenes may be 0 wide or high; a size of at least 1 still gives the points a range to be
        // drawn from.
        if (rng.chance(0.6)) s.setRandom(*s.host, rng, std::max(sc.width, 1), std::max(sc.height, 1), 1.5);
        else s.setAnimated(*s.host, rng, std::max(sc.width, 1), std::max(sc.height, 1), 240);
        ++s.parameterSets;
        const std::string label = at + ", " + sc.describe() + ", " + s.valuesText();
        if (roll < 70) {
            s.expectClean(s.render(sc, p), sc, p, label);
            continue;
        }
        const SoakFaultPlan plan = soakFault(sc, rng, roll);
        expectSoakRun(s, p, s.render(sc, p, &plan.tweak), plan, label);
    }
    p.note = std::to_string(p.commands) + " commands in " + std::to_string(step) + " steps";
}

} // namespace

std::vector<CheckDef> threadChecks(const Session& session) {
    std::vector<CheckDef> checks;
    // One check per depth the effect supports; the lambda copies d because it runs after this loop
    // has ended.
    for (const Depth d : session.caps.depths())
        checks.push_back({9, "threads " + depthText(d), [d](Session& s, Probe& p) { checkThreads(s, p, d); }});
    return checks;
}

std::vector<CheckDef> soakChecks(const Session& session) {
    if (soakCommands(session.options) == 0) return {};
    return {{10, "soak", checkSoak}};
}

} // namespace validator::detail
