/*
 * Runs scenes through the simulated host and judges what comes back. Session::render turns a Scene
 * into host settings and a patterned layer, runs either one plain command or a pre-render followed
 * by a smart render, and returns outcomes and images in a SceneRun. expectClean then turns bad
 * outcomes, unbalanced resources and non-finite pixels into failures on a Probe. Parameter values
 * live in the host, so they have to be set before render is called, and valuesText reads them back
 * for the messages. The random values come from a generator seeded by run and check name, which
 * lets a check be repeated alone.
 */
#include "Session.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace validator::detail {

// ---------------------------------------------------------------- Random

uint64_t Random::next() noexcept {
    // SplitMix64: the state advances by a fixed odd step and the lines below scramble a copy of
    // it. Changing a constant or a shift changes the values behind every seed.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int64_t Random::between(int64_t lo, int64_t hi) noexcept {
    // An empty or single-value range returns lo without drawing, so the sequence does not advance.
    if (hi <= lo) return lo;
    // Unsigned arithmetic keeps wide ranges from overflowing. For -3 to 4 the span is 8, both ends
    // included; a draw whose remainder is 5 gives 2.
    const uint64_t span = uint64_t(hi) - uint64_t(lo) + 1;
    if (span == 0) return int64_t(next()); // the whole 64-bit range
    return int64_t(uint64_t(lo) + next() % span);
}

// The top 53 bits fill a double's precision exactly, so the result runs from 0 up to 1 - 2^-53 and
// does not reach 1.
double Random::unit() noexcept { return double(next() >> 11) * 0x1.0p-53; }

uint64_t seedFor(uint64_t runSeed, std::string_view name) noexcept {
    uint64_t h = 0xCBF29CE484222325ull; // FNV-1a
    for (const char c : name) {
        // The cast makes bytes above 127 hash the same whether char is signed or not.
        h ^= uint8_t(c);
        h *= 0x100000001B3ull;
    }
    // One step of the generator spreads the combined bits, so that neighbouring run seeds do not
    // give neighbouring starting states.
    Random mix(runSeed ^ h);
    return mix.next();
}

// ----------------------------------------------------------------- Probe

void Probe::fail(const std::string& what) {
    // Only the first message is kept; later failures just raise the count.
    if (problems_++ == 0) first_ = what;
}

// Hands the condition back so that a caller can test and report in one expression.
bool Probe::expect(bool ok, const std::string& what) {
    if (!ok) fail(what);
    return ok;
}

void Probe::merge(const Probe& other) {
    commands += other.commands;
    if (other.problems_ == 0) return;
    // Has to come before the counts are added: afterwards problems_ is no longer zero and the
    // other probe's message would be lost. With failures on both sides this probe's own message
    // stays.
    if (problems_ == 0) first_ = other.first_;
    problems_ += other.problems_;
}

std::vector<Depth> Capabilities::depths() const {
    // 8 bit is in the list for every module, so the depth loops of the checks run at least once.
    std::vector<Depth> d{Depth::Bits8};
    if (deep) d.push_back(Depth::Bits16);
    if (floats) d.push_back(Depth::Float);
    return d;
}

// ------------------------------------------------------------------ text

std::string depthText(Depth depth) { return simhost::depthName(depth); }

std::string rectText(const Rect& r) {
    return '(' + std::to_string(r.left) + ',' + std::to_string(r.top) + ',' +
           std::to_string(r.right) + ',' + std::to_string(r.bottom) + ')';
}

std::string ratioText(const Ratio& r) { return std::to_string(r.num) + '/' + std::to_string(r.den); }

// Names only what departs from the usual scene, to keep messages short: a scene may read as its
// path, depth and 40x30, then "downsample 1/2,1/1 aspect 2/1".
std::string Scene::describe() const {
    std::ostringstream s;
    s << (smart ? "smart " : "plain ") << depthText(depth) << (quality == 1 ? " hq" : "")
      << ' ' << width << 'x' << height;
    if (downsampleX.num != 1 || downsampleX.den != 1 || downsampleY.num != 1 || downsampleY.den != 1)
        s << " downsample " << ratioText(downsampleX) << ',' << ratioText(downsampleY);
    if (pixelAspect.num != 1 || pixelAspect.den != 1) s << " aspect " << ratioText(pixelAspect);
    if (rowPadding != simhost::DefaultRowPadding) s << " padding " << rowPadding;
    if (frame != 0) s << " frame " << frame;
    // Tests whether a request was set, not whether it has any area, so an empty rectangle is
    // printed too.
    if (request) s << " request " << rectText(*request);
    if (outputOriginX || outputOriginY) s << " output at " << outputOriginX << ',' << outputOriginY;
    if (inputOriginX || inputOriginY) s << " input at " << inputOriginX << ',' << inputOriginY;
    if (outputExtent) s << " extent " << rectText(*outputExtent);
    if (inputCrop) s << " input crop " << rectText(*inputCrop);
    return s.str();
}

// ----------------------------------------------------------------- layer

simhost::Image makeLayer(int32_t width, int32_t height) {
    // The layer is made in 8 bit whatever the scene's depth; the depth reaches the host through
    // the render settings.
    simhost::Image image(width, height, Depth::Bits8);
    // The pattern depends on x and y alone, so renders of the same size start from the same input.
    // Alpha is 0 in columns 10, 21 and so on, and 128 in rows 4 to 7, 16 to 19 and so on.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // A transparent column and a half-covered band, so premultiplied
            // colour and alpha edges are both sampled.
            const int alpha = x % 11 == 10 ? 0 : (y / 4) % 3 == 1 ? 128 : 255;
            // Wraps the value at 256 and scales it by alpha with integer division, so a colour
            // cannot exceed its alpha. At (3,5) alpha is 128 and channel 1 is 26 * 128 / 255 = 13.
            auto premul = [&](int v) { return double((v % 256) * alpha / 255); };
            image.setChannel(x, y, 0, double(alpha));
            image.setChannel(x, y, 1, premul(x * 7 + y));
            image.setChannel(x, y, 2, premul(y * 5 + 3 * x));
            image.setChannel(x, y, 3, premul((x + 10 * y) * 3));
        }
    return image;
}

// --------------------------------------------------------------- Session

Session::Session(const Options& o, std::ostream& os) : options(o), out(os) {}
Session::~Session() = default;

// Each call gives a separate host that belongs to the caller, with global setup run before
// parameter setup. The module must be loaded first, as it is dereferenced here.
std::unique_ptr<simhost::Host> Session::newHost(unsigned threads) const {
    simhost::HostOptions ho;
    ho.threads = threads;
    auto h = std::make_unique<simhost::Host>(*module, ho);
    h->globalSetup();
    h->paramsSetup();
    return h;
}

namespace {

// The largest smart output the validator allocates; a pre-render that asks for
// more is reported instead of followed.
constexpr int64_t MaxSmartOutputPixels = int64_t(1) << 24;

Rect intersect(const Rect& a, const Rect& b) noexcept {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    // Rectangles that do not overlap would give negative sides; they become one plain empty
    // rectangle instead.
    if (r.left >= r.right || r.top >= r.bottom) return Rect{0, 0, 0, 0};
    return r;
}

// Without a tweak the command runs as prepared. The faults are set before arrange is called, so
// arrange finds them in place.
void apply(const Tweak* tweak, simhost::Command& cmd) {
    if (!tweak) return;
    cmd.faults = tweak->faults;
    if (tweak->arrange) tweak->arrange(cmd);
}

} // namespace

SceneRun Session::render(simhost::Host& on, const Scene& sc, Probe& probe, const Tweak* tweak,
                         simhost::CallLog* log) const {
    SceneRun run;
    const simhost::Image layer = makeLayer(sc.width, sc.height);
    simhost::RenderSettings s;
    s.depth = sc.depth;
    s.smart = sc.smart;
    s.quality = sc.quality;
    s.downsampleX = sc.downsampleX;
    s.downsampleY = sc.downsampleY;
    s.pixelAspect = sc.pixelAspect;
    // With a step of 1 and a scale of 24, frame 12 lies at half a second. setAnimated divides by
    // the same 24, so the two must change together.
    s.currentTime = sc.frame;
    s.timeStep = 1;
    // The total has to include the frame being rendered: frame 5 needs 6, and frame 0 needs 1.
    s.totalTime = std::max(1, sc.frame + 1);
    s.timeScale = 24;
    s.threads = options.threads;
    s.request = sc.request;
    s.rowPadding = sc.rowPadding;
    s.log = log;
    // The render itself, with what the check looks at afterwards.
    const auto finish = [&](simhost::Command& cmd) {
        // Applied after the scene's own placement and right before the run, so the tweak has the
        // last word over what the scene set.
        apply(tweak, cmd);
        run.render = on.run(cmd);
        ++probe.commands;
        // The output is moved because the command is finished with it, while the input is copied.
        // Both then live on in the SceneRun after the command is gone.
        if (cmd.outputImage) run.output = std::move(*cmd.outputImage);
        if (cmd.layer) run.input = *cmd.layer;
    };

    if (!sc.smart) {
        auto cmd = on.prepare(CmdRender, &layer, s);
        if (cmd->outputImage) {
            cmd->outputImage->setOrigin(sc.outputOriginX, sc.outputOriginY);
            if (sc.outputExtent) cmd->outputImage->setExtent(*sc.outputExtent);
        }
        // Value 0 is the input layer; the effect's own parameters start at 1, as in indicesOf.
        cmd->paramValues[0].data.layer.originX = sc.inputOriginX;
        cmd->paramValues[0].data.layer.originY = sc.inputOriginY;
        finish(*cmd);
        return run;
    }

    auto pre = on.prepare(CmdSmartPreRender, &layer, s);
    // A tweak goes to one command only. When it is meant for the pre-render, the run ends after
    // that command; otherwise the pre-render stays untouched and finish applies the tweak to the
    // render.
    const bool preUnderTest = tweak && tweak->onPreRender;
    if (preUnderTest) apply(tweak, *pre);
    run.preRender = on.run(*pre);
    ++probe.commands;
    // Stored before the outcome is tested, so that callers can inspect the bounds even when no
    // render follows.
    run.bounds = pre->preRenderOutput;
    if (run.preRender->code != 0 || preUnderTest) return run;

    const Rect r = pre->preRenderOutput.resultRect;
    // Widened to 64 bits before subtracting and multiplying: 100000 by 100000 is 10 billion
    // pixels, too many for 32 bits and far over the limit of 16777216. Empty rectangles pass on to
    // the render.
    const int64_t w = int64_t(r.right) - r.left, h = int64_t(r.bottom) - r.top;
    if (w > 0 && h > 0 && w * h > MaxSmartOutputPixels) {
        probe.fail(sc.describe() + ": the pre-render's result rectangle " + rectText(r) +
                   " is far larger than the layer");
        return run;
    }
    auto cmd = on.prepareSmartRender(*pre);
    if (sc.outputExtent && cmd->outputImage) cmd->outputImage->setExtent(*sc.outputExtent);
    // Must happen between preparing the smart render, which supplies the checkouts, and running
    // it. Intersecting means the crop can only shrink what was checked out.
    if (sc.inputCrop) {
        // The host delivers less than was checked out: part of the layer only.
        for (auto& [id, checkout] : cmd->layerCheckouts)
            checkout.result.resultRect = intersect(*sc.inputCrop, checkout.result.resultRect);
    }
    finish(*cmd);
    return run;
}

namespace {

// The balance report may span several lines; joining them keeps a failure message on one.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ';');
    return text;
}

} // namespace

bool Session::expectOutcome(const simhost::CommandOutcome& outcome, KxErr code, Probe& probe,
                            const std::string& what) const {
    // The code and the balance are judged separately, so a command with the wrong code and
    // leftover resources reports both. The balance counts as well when an error code is the
    // expected result.
    bool ok = true;
    if (outcome.code != code) {
        probe.fail(what + ": " + simhost::commandName(outcome.command) + " returned " +
                   std::to_string(outcome.code) + ", expected " + std::to_string(code));
        ok = false;
    }
    if (!outcome.balance.clean()) {
        probe.fail(what + ": " + simhost::commandName(outcome.command) + ": " +
                   oneLine(outcome.balance.describe()));
        ok = false;
    }
    return ok;
}

bool Session::expectFinite(const simhost::Image& image, Probe& probe, const std::string& what) const {
    // Only float pixels can hold NaN or infinity, so the other depths pass without a scan.
    if (image.depth() != Depth::Float) return true;
    for (int32_t y = 0; y < image.height(); ++y) {
        const PixelFloat* row = image.row<PixelFloat>(y);
        for (int32_t x = 0; x < image.width(); ++x) {
            // The order here gives the channel number in the message: 0 is alpha, then red, green
            // and blue.
            const float c[4] = {row[x].alpha, row[x].red, row[x].green, row[x].blue};
            for (int i = 0; i < 4; ++i)
                if (!std::isfinite(c[i])) {
                    probe.fail(what + ": output pixel (" + std::to_string(x) + ',' +
                               std::to_string(y) + ") channel " + std::to_string(i) + " is " +
                               (std::isnan(c[i]) ? "NaN" : "infinite"));
                    // Stops at the first bad value, so one broken frame counts as one problem and
                    // not as thousands.
                    return false;
                }
        }
    }
    return true;
}

bool Session::expectClean(const SceneRun& run, const Scene& scene, Probe& probe,
                          const std::string& what) const {
    const std::string label = what.empty() ? scene.describe() : what + ", " + scene.describe();
    bool ok = true;
    // The call stands to the left of && so that it runs, and reports, even when an earlier part
    // has already failed.
    if (run.preRender) ok = expectOutcome(*run.preRender, 0, probe, label) && ok;
    if (run.render) ok = expectOutcome(*run.render, 0, probe, label) && ok;
    else if (scene.smart && ok) {
        // expectOutcome passed but no render followed: the pre-render's bounds were refused.
        ok = false;
    }
    if (run.output) ok = expectFinite(*run.output, probe, label) && ok;
    return ok;
}

// ------------------------------------------------------------ parameters

namespace {

// The indices (from 1) of the parameters of one type.
std::vector<int32_t> indicesOf(const std::vector<ParamRecord>& defs, int32_t type) {
    std::vector<int32_t> v;
    // The index counts all parameters, not just those of the wanted type: slider, point, slider
    // gives 1 and 3 for sliders and 2 for points.
    for (std::size_t i = 0; i < defs.size(); ++i)
        if (defs[i].paramType == type) v.push_back(int32_t(i + 1));
    return v;
}

} // namespace

std::vector<int32_t> Session::sliders() const { return indicesOf(host->definitions(), ParamTypeFixedSlider); }

std::vector<int32_t> Session::points() const { return indicesOf(host->definitions(), ParamTypePoint); }

namespace {

constexpr double FixedOne = 65536.0;

// Turns raw 16.16 defaults into real values: 98304 becomes 1.5. A slider uses only x and leaves y
// at 0.
simhost::Keyframe defaultKey(const ParamRecord& p) {
    if (p.paramType == ParamTypeFixedSlider) return {0.0, p.data.slider.defaultValue / FixedOne, 0.0};
    if (p.paramType == ParamTypePoint)
        return {0.0, p.data.point.xDefault / FixedOne, p.data.point.yDefault / FixedOne};
    // The callers skip other types beforehand, so this empty key is not given to a parameter.
    return {};
}

simhost::Keyframe randomKey(const ParamRecord& p, Random& rng, int32_t width, int32_t height,
                            double reach) {
    if (p.paramType == ParamTypeFixedSlider) {
        const FixedSliderParam& s = p.data.slider;
        // Mostly anywhere it is valid; now and then where its slider runs.
        const bool slider = rng.chance(0.25);
        const int64_t v = slider ? rng.between(s.sliderMin, s.sliderMax)
                                 : rng.between(s.validMin, s.validMax);
        return {0.0, double(v) / FixedOne, 0.0};
    }
    if (p.paramType == ParamTypePoint) {
        auto coord = [&](int32_t size) {
            // The range extends by reach times the size on both sides: with a size of 40, a reach
            // of 0.5 gives -20 to 60. A size of 0 gives 0 every time.
            const double lo = -reach * size, hi = (1.0 + reach) * size;
            // Whole 16.16 steps, so that the value reaches the effect exactly.
            return std::round((lo + rng.unit() * (hi - lo)) * FixedOne) / FixedOne;
        };
        return {0.0, coord(width), coord(height)};
    }
    return {};
}

simhost::ParamTrack trackOf(const ParamRecord& p, const simhost::Keyframe& k) {
    return p.paramType == ParamTypePoint ? simhost::ParamTrack::constant(k.x, k.y)
                                         : simhost::ParamTrack::constant(k.x);
}

} // namespace

void Session::setDefaults(simhost::Host& on) const {
    const auto& defs = on.definitions();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        // Parameters of other types keep what the host holds for them.
        if (defs[i].paramType != ParamTypeFixedSlider && defs[i].paramType != ParamTypePoint) continue;
        on.setParam(int32_t(i + 1), trackOf(defs[i], defaultKey(defs[i])));
    }
}

void Session::setRandom(simhost::Host& on, Random& rng, int32_t width, int32_t height,
                        double reach) const {
    // Values are drawn in the order of the definitions, so the same seed gives the same values
    // only while that order and the types stay the same.
    const auto& defs = on.definitions();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        if (defs[i].paramType != ParamTypeFixedSlider && defs[i].paramType != ParamTypePoint) continue;
        on.setParam(int32_t(i + 1), trackOf(defs[i], randomKey(defs[i], rng, width, height, reach)));
    }
}

void Session::setAnimated(simhost::Host& on, Random& rng, int32_t width, int32_t height,
                          int32_t frames) const {
    const auto& defs = on.definitions();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        if (defs[i].paramType != ParamTypeFixedSlider && defs[i].paramType != ParamTypePoint) continue;
        // The track runs from the default at time 0 to a random value at the end. With 48 frames
        // the second key lies at 2.0 seconds, and the frames between show mixed values.
        simhost::Keyframe a = defaultKey(defs[i]);
        simhost::Keyframe b = randomKey(defs[i], rng, width, height, 0.5);
        a.time = 0.0;
        b.time = double(frames) / 24.0;
        on.setParam(int32_t(i + 1), simhost::ParamTrack::keyframed({a, b}));
    }
}

std::string Session::valuesText(const simhost::Host& on) const {
    std::ostringstream s;
    // The stream's usual six digits would shorten 123.4567 to 123.457; ten keep neighbouring 16.16
    // steps apart even at 20000.
    s.precision(10);
    const auto& defs = on.definitions();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const ParamRecord& p = defs[i];
        if (p.paramType != ParamTypeFixedSlider && p.paramType != ParamTypePoint) continue;
        const auto& keys = on.param(int32_t(i + 1)).keys();
        // Looks at the text written so far, not at i, because the first parameters may have been
        // skipped and a comma would then lead the line.
        if (s.tellp() > 0) s << ", ";
        s << p.paramName << ' ';
        // A constant shows as one value and an animated parameter as its keys joined by arrows;
        // the key times are not printed.
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k) s << " -> ";
            if (p.paramType == ParamTypePoint) s << '(' << keys[k].x << ", " << keys[k].y << ')';
            else s << keys[k].x;
        }
    }
    return s.str();
}

// Gives the command line that repeats one check. Seed and check name together fix the random
// values, and strictness sets how many there are. The quotes are needed because check names
// contain spaces.
std::string Session::replay(const std::string& check) const {
    return "vresk validate " + options.modulePath + " --strictness " +
           std::to_string(options.strictness) + " --seed " + std::to_string(options.seed) +
           " --only '" + check + "'";
}

} // namespace validator::detail
