// What the checks share: the module under test, the host that drives it, seeded
// randomness, the renders the checks set up and the books of one check.
#pragma once

#include "validator/Validator.h"

#include "simhost/Host.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace validator::detail {

using simhost::Depth;

// splitmix64: small, fast and the same on every platform, so a seed replays
// everywhere.
class Random {
public:
    explicit Random(uint64_t seed) noexcept : state_(seed) {}
    uint64_t next() noexcept;
    // Uniform in lo..hi, both included.
    int64_t between(int64_t lo, int64_t hi) noexcept;
    double unit() noexcept; // [0, 1)
    bool chance(double p) noexcept { return unit() < p; }
    template <class T> const T& pick(const std::vector<T>& v) noexcept {
        return v[std::size_t(between(0, int64_t(v.size()) - 1))];
    }

private:
    uint64_t state_;
};

// The seed of one check: the run's seed mixed with the check's name, so that one
// check replays alone (--only) exactly as it ran among the others.
uint64_t seedFor(uint64_t runSeed, std::string_view name) noexcept;

// The findings of one check.
class Probe {
public:
    // Records a problem; the first one is the check's detail.
    void fail(const std::string& what);
    // Records `what` as a problem unless `ok`; returns ok.
    bool expect(bool ok, const std::string& what);
    // Takes over the findings of a probe that ran beside this one.
    void merge(const Probe& other);
    uint32_t problems() const noexcept { return problems_; }
    const std::string& first() const noexcept { return first_; }

    uint64_t commands = 0;
    std::string note; // what a passing check covered

private:
    uint32_t problems_ = 0;
    std::string first_;
};

// What the property list says the effect can do.
struct Capabilities {
    bool deep = false;   // 16 bits per channel
    bool floats = false; // 32-bit float per channel
    bool smart = false;  // smart pre-render and smart render
    std::vector<Depth> depths() const;
};

// One frame as the host sets it up. Origins, extents and crops place the worlds
// awkwardly; they are applied between preparing a command and sending it.
struct Scene {
    Depth depth = Depth::Bits8;
    bool smart = false;
    int32_t quality = 0;
    Ratio downsampleX{1, 1};
    Ratio downsampleY{1, 1};
    Ratio pixelAspect{1, 1};
    int32_t width = 64; // the layer at full resolution
    int32_t height = 48;
    int32_t rowPadding = simhost::DefaultRowPadding;
    int32_t frame = 0;
    std::optional<Rect> request;      // smart: the host's request; default the layer
    // Plain render: layer positions of the output's and the input's column 0.
    int32_t outputOriginX = 0, outputOriginY = 0;
    int32_t inputOriginX = 0, inputOriginY = 0;
    std::optional<Rect> outputExtent; // the output's extentRect, its own coordinates
    std::optional<Rect> inputCrop;    // smart: the host delivers only this part of the checkout

    std::string describe() const;
};

// Host-side changes to the command under test.
struct Tweak {
    simhost::FaultPlan faults;
    bool onPreRender = false; // smart: the pre-render is the command under test
    std::function<void(simhost::Command&)> arrange;
};

struct SceneRun {
    std::optional<simhost::CommandOutcome> preRender; // smart
    std::optional<simhost::CommandOutcome> render;    // plain or smart
    std::optional<PreRenderOutput> bounds;            // what the pre-render answered
    std::optional<simhost::Image> output;
    std::optional<simhost::Image> input; // the input the render was given, as the host holds it
    // The last command that ran.
    const simhost::CommandOutcome& last() const { return render ? *render : *preRender; }
};

// A test card: premultiplied, partly transparent, every pixel different.
simhost::Image makeLayer(int32_t width, int32_t height);

// Text for results and records in problem reports.
std::string depthText(Depth depth);
std::string rectText(const Rect& r);
std::string ratioText(const Ratio& r);

class Session {
public:
    Session(const Options& options, std::ostream& out);
    ~Session();

    const Options& options;
    std::ostream& out;

    // Set up by the first checks; the others are skipped while they are missing.
    std::optional<simhost::Module> module;
    std::unique_ptr<simhost::Host> host;
    Capabilities caps;
    uint64_t parameterSets = 0;

    // A fresh host on the same module, for work that must not share one.
    std::unique_ptr<simhost::Host> newHost(unsigned threads) const;

    // Sends the commands of one frame: a plain render, or a smart pre-render and
    // the smart render that follows it. The tweak applies to the command under
    // test; the smart render is not sent when the pre-render is under test or
    // fails. Counts the commands into `probe`.
    SceneRun render(simhost::Host& on, const Scene& scene, Probe& probe,
                    const Tweak* tweak = nullptr, simhost::CallLog* log = nullptr) const;
    SceneRun render(const Scene& scene, Probe& probe, const Tweak* tweak = nullptr,
                    simhost::CallLog* log = nullptr) const {
        return render(*host, scene, probe, tweak, log);
    }

    // The usual verdict on a frame: every command returned 0, left nothing held,
    // and the output is sound. Returns whether all held.
    bool expectClean(const SceneRun& run, const Scene& scene, Probe& probe,
                     const std::string& what) const;
    // Result `code` and a clean balance for one command.
    bool expectOutcome(const simhost::CommandOutcome& outcome, KxErr code, Probe& probe,
                       const std::string& what) const;
    // Float output holds no NaN or infinity.
    bool expectFinite(const simhost::Image& image, Probe& probe, const std::string& what) const;

    // Parameter values: the definitions' defaults, random valid values, or given ones.
    void setDefaults(simhost::Host& on) const;
    void setDefaults() const { setDefaults(*host); }
    // Random values: sliders anywhere in their valid range, points anywhere from
    // `reach` layer sizes before the layer to as far beyond it.
    void setRandom(simhost::Host& on, Random& rng, int32_t width, int32_t height,
                   double reach) const;
    // Keyframed from the defaults at frame 0 to random values at `frames`.
    void setAnimated(simhost::Host& on, Random& rng, int32_t width, int32_t height,
                     int32_t frames) const;
    // The values the host now holds, as text for a problem report.
    std::string valuesText(const simhost::Host& on) const;
    std::string valuesText() const { return valuesText(*host); }

    std::vector<int32_t> sliders() const; // parameter indices
    std::vector<int32_t> points() const;

    // The line that replays a failed check.
    std::string replay(const std::string& check) const;
};

} // namespace validator::detail
