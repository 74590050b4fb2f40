/*
 * Decodes a byte string into one to four steps of host commands, runs them against the loaded
 * module and returns a description of the first problem, or an empty string. Each runStep reads
 * its settings, parameter values and faults from one shared Bytes cursor, prepares a command,
 * passes it through apply and judges the outcome. A smart render takes two commands, the second
 * built from the first one's result. The overrides and the host's own checkout callback reach
 * fuzzedCheckout through thread-local variables, so apply must come between prepare and run, on
 * the thread that runs the command.
 */
#include "FuzzDriver.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace fuzzdriver {

namespace {

using simhost::Depth;
using simhost::Op;
using simhost::SuiteMode;

// Reads the input front to back; past its end every value is 0.
class Bytes {
public:
    // Borrows the buffer without copying it, so the data must outlive the reader.
    Bytes(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    bool empty() const noexcept { return n_ == 0; }
    uint8_t u8() noexcept {
        // Leaves the pointer alone at the end, so a short or empty input still decodes to a
        // complete step.
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint32_t u32() noexcept {
        uint32_t v = 0;
        // Lowest byte first on every platform: the bytes 01 02 00 00 give 513.
        for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
        return v;
    }
    int32_t i32() noexcept { return int32_t(u32()); }
    // A small signed value, or now and then any 32-bit one.
    int32_t coord(int32_t span) noexcept {
        const uint8_t b = u8();
        // Sixteen of the 256 byte values take this path and use up four more bytes.
        if (b >= 0xF0) return i32();
        // For span 40 a byte of 100 gives 100 % 81 - 40 = -21. Reaching the whole range needs 2 *
        // span + 1 to be at most 240.
        return int32_t(b % uint32_t(2 * span + 1)) - span;
    }

private:
    const uint8_t* p_;
    std::size_t n_;
};

// Parameter values the fuzzer chose, written over what the host's checkout gives.
// Commands run on the calling thread, so the table is that thread's.
struct Override {
    bool set = false;
    int32_t a = 0, b = 0; // slider value, or point x and y (16.16)
};
constexpr std::size_t MaxParams = 16;
thread_local std::array<Override, MaxParams> overrides{};
// Saved by apply for the command about to run; fuzzedCheckout calls through it.
thread_local KxErr (*hostCheckout)(KxEffectRef, int32_t, int32_t, int32_t, uint32_t, ParamRecord*) = nullptr;

KxErr fuzzedCheckout(KxEffectRef ref, int32_t index, int32_t time, int32_t step, uint32_t scale,
                     ParamRecord* p) {
    // The host's checkout runs first, so its bookkeeping and its injected failures stay in force;
    // only a successful record is changed.
    const KxErr code = hostCheckout(ref, index, time, step, scale, p);
    // Index 0 is the layer and is not overridden. The bounds are tested before the subscript, so
    // an index the table cannot hold passes through unchanged.
    if (code != 0 || !p || index < 1 || std::size_t(index) >= MaxParams || !overrides[std::size_t(index)].set)
        return code;
    const Override& o = overrides[std::size_t(index)];
    // A parameter of another type keeps the host's value even when an override is set for it.
    if (p->paramType == ParamTypeFixedSlider) p->data.slider.sliderValue = o.a;
    else if (p->paramType == ParamTypePoint) {
        p->data.point.xValue = o.a;
        p->data.point.yValue = o.b;
    }
    return code;
}

const char* const SuiteNames[] = {KX_WORLD_SUITE,      KX_SAMPLING8_SUITE,     KX_SAMPLING16_SUITE,
                                  KX_SAMPLINGFLOAT_SUITE, KX_ITERATE8_SUITE,   KX_ITERATE16_SUITE,
                                  KX_ITERATEFLOAT_SUITE};

// Whole-number downsample factors as a host sends them, or any other positive
// ratio: a scale factor is never zero or negative (a pixel has a size).
Ratio ratio(Bytes& in) {
    const uint8_t b = in.u8();
    // Gives 1/1 to 1/4: a byte of 6 becomes 1/3.
    if (b < 0xE0) return Ratio{1, uint32_t(1 + b % 4)};
    // The mask clears the sign bit, so the numerator cannot be negative; a zero in either half
    // becomes 1 below.
    const int32_t num = int32_t(in.u32() & 0x7FFFFFFFu);
    const uint32_t den = in.u32();
    return Ratio{num ? num : 1, den ? den : 1u};
}

Rect rect(Bytes& in, int32_t span) {
    // Braces fix the order of the reads: left, top, right, bottom. Nothing sorts the sides, so
    // empty and inverted rectangles occur.
    return Rect{in.coord(span), in.coord(span), in.coord(span), in.coord(span)};
}

// What may come back from a command: success, the effect's own two codes, a code
// the fuzzer injected, or one of the host's own.
struct Codes {
    // readFaults adds each code it plants, so that verdict accepts it if the effect passes it on.
    std::vector<KxErr> injected;
    bool allowed(KxErr code) const {
        if (code == 0 || code == ErrOutOfMemory || code == ErrInternal) return true;
        if (code >= simhost::ErrHostInjected && code <= simhost::ErrHostTrap) return true;
        return std::find(injected.begin(), injected.end(), code) != injected.end();
    }
};

// The two flags stay outside the plan because apply carries them out by clearing pointers in the
// command itself.
struct Faults {
    simhost::FaultPlan plan;
    bool noBroker = false;
    bool noOutputWorld = false;
};

Faults readFaults(Bytes& in, Codes& codes) {
    Faults f;
    const uint8_t count = in.u8();
    // Bytes below 0x80 mean no faults, which leaves about half the runs undisturbed; above that,
    // 0x80 still gives none and 0x83 gives three.
    const int n = count < 0x80 ? 0 : count % 4;
    for (int i = 0; i < n; ++i) {
        switch (in.u8() % 4) {
        case 0: {
            const Op op = Op(in.u8() % uint8_t(Op::Count));
            KxErr code = in.i32();
            // Zero would mean success, so it is replaced by a real error code before being
            // recorded.
            if (code == 0) code = simhost::ErrHostInjected;
            codes.injected.push_back(code);
            f.plan.fail(op, code, in.u8() % 5);
            break;
        }
        case 1: {
            const char* name = SuiteNames[in.u8() % std::size(SuiteNames)];
            // Starts at 1, which leaves out the mode whose value is 0.
            const auto mode = SuiteMode(1 + in.u8() % 3);
            KxErr code = in.i32();
            if (code == 0) code = simhost::ErrHostInjected;
            codes.injected.push_back(code);
            // The world suite has a version of its own; the sampling and iterate suites share the
            // pixel suite version.
            f.plan.suite(name, std::strcmp(name, KX_WORLD_SUITE) == 0 ? KX_WORLD_SUITE_VERSION
                                                                      : KX_PIXEL_SUITE_VERSION,
                         mode, code);
            break;
        }
        case 2:
            switch (in.u8() % 5) {
            case 0: f.plan.nullLayerPixels = true; break;
            case 1: f.plan.nullOutputWorld = true; break;
            case 2: f.plan.formatUnwritten = true; break;
            case 3: f.noBroker = true; break;
            default: f.noOutputWorld = true; break;
            }
            break;
        // Takes any 32-bit value here; the render steps later filter it with keepFormatTrue.
        default: f.plan.reportedFormat = in.u32(); break;
        }
    }
    return f;
}

// A host that hands out float worlds serves the world suite and reports formats
// truly: without it a float world cannot be told from an 8-bit one.
void keepFloatKnowable(Faults& f, Depth depth) {
    if (depth != Depth::Float) return;
    auto& rules = f.plan.rules;
    // These rules are planted by operation and not by suite name, so one could hit the world
    // suite; all of them go. Named faults on the other suites stay.
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [](const simhost::FaultRule& r) { return r.op == Op::AcquireSuite; }),
                rules.end());
    auto& suites = f.plan.suites;
    suites.erase(std::remove_if(suites.begin(), suites.end(),
                                [](const simhost::SuiteFault& sf) { return sf.name == KX_WORLD_SUITE; }),
                 suites.end());
}

// A host may report a format no effect renders, but never another of the three
// than the world's own.
void keepFormatTrue(Faults& f, Depth depth) {
    if (!f.plan.reportedFormat) return;
    // A 16-bit format reported for an 8-bit world becomes FormatUnknown, while a value outside the
    // three known formats is left as it is.
    const PixelFormat r = *f.plan.reportedFormat;
    if ((r == FormatArgb8 || r == FormatArgb16 || r == FormatArgbFloat) && r != simhost::pixelFormatOf(depth))
        f.plan.reportedFormat = PixelFormat(FormatUnknown);
}

// Call once per command, after prepare. A second call would save fuzzedCheckout as the host's own
// callback, and the checkout would then call itself without end.
void apply(const Faults& f, simhost::Command& cmd) {
    cmd.faults = f.plan;
    if (f.noBroker) cmd.input.suiteBroker = nullptr;
    if (f.noOutputWorld && cmd.command() == CmdRender) cmd.outputWorld = nullptr;
    hostCheckout = cmd.input.callbacks.checkoutParam;
    cmd.input.callbacks.checkoutParam = &fuzzedCheckout;
}

std::string finite(const simhost::Image& image) {
    // Integer channels cannot hold a NaN or an infinity, so only float images are scanned.
    if (image.depth() != Depth::Float) return {};
    for (int32_t y = 0; y < image.height(); ++y) {
        const PixelFloat* row = image.row<PixelFloat>(y);
        for (int32_t x = 0; x < image.width(); ++x)
            for (const float c : {row[x].alpha, row[x].red, row[x].green, row[x].blue})
                if (!std::isfinite(c))
                    return "float output pixel (" + std::to_string(x) + ',' + std::to_string(y) +
                           ") is not finite";
    }
    return {};
}

// Judges the return code first, then whether what the command took was given back. An empty string
// means both held.
std::string verdict(const char* what, const simhost::CommandOutcome& o, const Codes& codes) {
    if (!codes.allowed(o.code)) return std::string(what) + " returned " + std::to_string(o.code);
    if (!o.balance.clean()) return std::string(what) + ": " + o.balance.describe();
    return {};
}

// The largest smart output followed; a larger result rectangle is not allocated.
constexpr int64_t MaxOutputPixels = int64_t(1) << 20;

// Kinds 0 to 2 are fixed commands, 3 a plain render, 4 a smart render and 5 an arbitrary command
// number. The order of the reads is the input format: adding, removing or moving one changes what
// every saved input does.
std::string runStep(simhost::Host& host, Bytes& in, std::FILE* trace) {
    const uint8_t kind = in.u8() % 6;
    if (kind <= 2 || kind == 5) {
        const int32_t command = kind == 0 ? CmdAbout : kind == 1 ? CmdGlobalSetup : kind == 2 ? CmdParamsSetup : in.i32();
        Codes codes;
        const Faults faults = readFaults(in, codes);
        auto cmd = host.prepare(command);
        apply(faults, *cmd);
        // A command the effect does not handle comes with nothing; one it handles
        // keeps the records the contract promises it.
        const bool handled = command == CmdAbout || command == CmdGlobalSetup || command == CmdParamsSetup ||
                             command == CmdRender || command == CmdSmartPreRender || command == CmdSmartRender;
        if (kind == 5 && !handled) {
            cmd->outputWorld = nullptr;
            cmd->extra = nullptr;
        }
        return verdict("command", host.run(*cmd), codes);
    }

    simhost::RenderSettings s;
    s.depth = Depth(in.u8() % 3);
    s.smart = kind == 4;
    const uint8_t q = in.u8();
    // Mostly 0 or 1, now and then any 32-bit value.
    s.quality = q < 0xF0 ? q % 2 : in.i32();
    // Each side is 0 to 64, so layers with no pixels are part of the run.
    const int32_t w = in.u8() % 65, h = in.u8() % 65;
    // Multiples of 4 from 0 to 28, so a row's stride need not equal its width in pixels.
    s.rowPadding = (in.u8() % 8) * 4;
    s.downsampleX = ratio(in);
    s.downsampleY = ratio(in);
    s.pixelAspect = ratio(in);
    if (in.u8() & 1) {
        s.currentTime = in.i32();
        s.timeStep = in.i32();
        s.timeScale = in.u32();
        if (s.timeScale == 0) s.timeScale = 1; // a host never divides time by zero
    }
    s.threads = 1 + in.u8() % 3;
    if (trace) {
        std::fputs((std::string(s.smart ? "smart" : "plain") + " depth " + std::to_string(int(s.depth)) +
                  " quality " + std::to_string(s.quality) + ' ' + std::to_string(w) + 'x' + std::to_string(h) +
                  " downsample " + std::to_string(s.downsampleX.num) + '/' + std::to_string(s.downsampleX.den) +
                  ' ' + std::to_string(s.downsampleY.num) + '/' + std::to_string(s.downsampleY.den) +
                  " aspect " + std::to_string(s.pixelAspect.num) + '/' + std::to_string(s.pixelAspect.den) +
                  " time " + std::to_string(s.currentTime) + '+' + std::to_string(s.timeStep) + '/' +
                  std::to_string(s.timeScale) + '\n').c_str(), trace);
    }

    // Without this reset, a parameter that draws case 0 would keep the value from an earlier
    // render step.
    overrides = {};
    // One more than the definitions, because index 0 is the layer and the loop starts at 1; the
    // cap keeps the index inside the table.
    const std::size_t params = std::min(host.definitions().size() + 1, MaxParams);
    for (std::size_t i = 1; i < params; ++i) {
        Override& o = overrides[i];
        switch (in.u8() % 4) {
        case 0: break; // the host's default
        case 1: o = {true, in.i32(), in.i32()}; break;
        // Whole numbers from -128 to 127 in 16.16: a byte of 0xFE is -2, stored as -131072.
        case 2: o = {true, int32_t(int8_t(in.u8())) * 65536, int32_t(int8_t(in.u8())) * 65536}; break;
        default: o = {true, int32_t(in.u8() % 96) * 65536 + in.u8() * 256, int32_t(in.u8() % 80) * 65536}; break;
        }
        if (trace && o.set)
            std::fputs(("  parameter " + std::to_string(i) + " = " + std::to_string(o.a) + ", " + std::to_string(o.b) + '\n').c_str(), trace);
    }
    // Bits 1, 2 and 4 each switch on one change. A plain render moves the output origin, the input
    // origin and the output extent; a smart render sets the request, narrows the delivered layers
    // and sets the extent.
    const uint8_t placement = in.u8();

    // The pattern is the same for a given size, so a saved input replays alike. Channel 0 is full
    // and the others vary by position: pixel (2, 1) has 14 + 3 + 50 = 67 in channel 1.
    simhost::Image layer(w, h, Depth::Bits8);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) layer.setChannel(x, y, c, c == 0 ? 255.0 : double((x * 7 + y * 3 + c * 50) % 256));
    Codes codes;
    Faults faults = readFaults(in, codes);
    // Both filters must run before apply copies the plan into the command.
    keepFloatKnowable(faults, s.depth);
    keepFormatTrue(faults, s.depth);
    // Read for plain renders too, though only the smart path uses it, so both kinds share one byte
    // layout up to here.
    const bool faultPreRender = in.u8() & 1;

    if (!s.smart) {
        auto cmd = host.prepare(CmdRender, &layer, s);
        if (placement & 1) cmd->outputImage->setOrigin(in.coord(40), in.coord(40));
        if (placement & 2) {
            cmd->paramValues[0].data.layer.originX = in.coord(40);
            cmd->paramValues[0].data.layer.originY = in.coord(40);
        }
        // With a span of 70 the extent can reach past an image of at most 64 pixels a side.
        if (placement & 4) cmd->outputImage->setExtent(rect(in, 70));
        apply(faults, *cmd);
        const simhost::CommandOutcome o = host.run(*cmd);
        std::string problem = verdict("render", o, codes);
        // The pixels are looked at only once the code and the balance have passed.
        return problem.empty() ? finite(*cmd->outputImage) : problem;
    }

    if (placement & 1) s.request = rect(in, 70);
    auto pre = host.prepare(CmdSmartPreRender, &layer, s);
    // The fault-free branch still goes through apply, because that is what installs
    // fuzzedCheckout; without it the pre-render would see the host's defaults and the render the
    // overrides.
    if (faultPreRender) apply(faults, *pre);
    else apply(Faults{}, *pre);
    const simhost::CommandOutcome po = host.run(*pre);
    // With no faults planted, an empty Codes is used, so an injected code showing up here counts
    // as a problem.
    if (std::string problem = verdict("smart pre-render", po, faultPreRender ? codes : Codes{});
        !problem.empty())
        return problem;
    // A pre-render that failed has no result to render from, and one that was given faults ends
    // the step, so the faults go to one half of a smart render only.
    if (po.code != 0 || faultPreRender) return {};

    const Rect r = pre->preRenderOutput.resultRect;
    if (trace)
        std::fputs(("  pre-render result " + std::to_string(r.left) + ',' + std::to_string(r.top) + ',' +
                  std::to_string(r.right) + ',' + std::to_string(r.bottom) + '\n').c_str(), trace);
    // Widened before subtracting: sides at the two int32 limits are 4294967295 apart, which 32
    // bits signed cannot hold.
    const int64_t rw = int64_t(r.right) - r.left, rh = int64_t(r.bottom) - r.top;
    // Keeps each input fast; an empty output allocates nothing.
    if (rw > 0 && rh > 0 && rw * rh > MaxOutputPixels) return {};
    // Built from the finished pre-render command, so pre must stay alive up to this call.
    auto cmd = host.prepareSmartRender(*pre);
    if (placement & 2)
        for (auto& [id, checkout] : cmd->layerCheckouts) {
            // The host delivers part of what was checked out, never more.
            Rect& d = checkout.result.resultRect;
            const Rect c = rect(in, 70);
            // The intersection of the two: 0 to 64 narrowed by -20 to 30 leaves 0 to 30.
            d = Rect{std::max(d.left, c.left), std::max(d.top, c.top), std::min(d.right, c.right),
                     std::min(d.bottom, c.bottom)};
            // Rectangles that do not meet give crossed sides, which are replaced by one plain
            // empty form.
            if (d.left >= d.right || d.top >= d.bottom) d = Rect{0, 0, 0, 0};
        }
    // A smart render may have no output image, so it is tested here and again before the pixel
    // check.
    if ((placement & 4) && cmd->outputImage) cmd->outputImage->setExtent(rect(in, 70));
    apply(faults, *cmd);
    const simhost::CommandOutcome o = host.run(*cmd);
    std::string problem = verdict("smart render", o, codes);
    if (problem.empty() && cmd->outputImage) problem = finite(*cmd->outputImage);
    return problem;
}

} // namespace

std::unique_ptr<simhost::Host> openHost(const std::string& modulePath) {
    simhost::HostOptions o;
    // Matches the largest thread count a render step asks for.
    o.threads = 3;
    return simhost::Host::open(modulePath, o);
}

std::string runInput(simhost::Host& host, const uint8_t* data, std::size_t size, std::FILE* trace) {
    Bytes in(data, size);
    // Empty data reads as 0 and so still runs one step, of kind 0, CmdAbout.
    const int steps = 1 + in.u8() % 4;
    for (int i = 0; i < steps; ++i) {
        std::string problem;
        try {
            problem = runStep(host, in, trace);
        } catch (const std::exception& e) {
            // The host refused what the driver set up: a fault of the driver's.
            problem = std::string("the host refused the setup: ") + e.what();
        }
        if (!problem.empty()) return "step " + std::to_string(i + 1) + ": " + problem;
        // Checked only between steps: one that runs out of bytes midway finishes on zeros, and no
        // further step is started.
        if (in.empty()) break;
    }
    return {};
}

} // namespace fuzzdriver
