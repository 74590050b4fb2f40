// The simulated Kestrix host. Two levels:
//  - Host::render and the lifecycle calls drive a module the way a host does, for
//    the command line and the benchmarks;
//  - Host::prepare / Host::run send one command whose records the caller may
//    change first (missing broker, null worlds, custom rectangles, faults), for
//    the effect's own tests.
// After every command the host reports what the effect left unbalanced: suites
// still held, parameter checkouts not checked in, trap entries called.
#pragma once

#include "kestrix/KestrixHost.h"
#include "simhost/CallLog.h"
#include "simhost/Faults.h"
#include "simhost/Image.h"
#include "simhost/Module.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace simhost {

// A problem on the host's side of a call: bad settings, a module that broke the
// contract so badly that no result can be trusted (a trap entry was called).
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ------------------------------------------------------------ parameters

// One key of a parameter's value over time. Times are in seconds; a slider uses
// x only. Point values are in full-resolution layer pixels: the host scales them
// to the render's downsample.
struct Keyframe {
    double time = 0.0;
    double x = 0.0;
    double y = 0.0;
};

// A value that is constant or keyframed: linear between keys, held before the
// first key and after the last.
class ParamTrack {
public:
    ParamTrack() = default;
    static ParamTrack constant(double value);
    static ParamTrack constant(double x, double y);
    // Keys in any order; throws HostError when empty or two keys share a time.
    static ParamTrack keyframed(std::vector<Keyframe> keys);

    Keyframe at(double seconds) const noexcept;
    const std::vector<Keyframe>& keys() const noexcept { return keys_; }

private:
    std::vector<Keyframe> keys_{Keyframe{}};
};

// ---------------------------------------------------------------- reports

struct HeldSuite {
    std::string name;
    int32_t version = 0;
    int32_t count = 0; // acquisitions not released
};

struct OpenCheckout {
    int32_t index = 0;
    const ParamRecord* record = nullptr;
    int32_t count = 0;
};

struct TrapCall {
    std::string table;  // "UtilityTable", "ParamCallbacks", ...
    int32_t position = 0; // entry number, counted from 1
};

struct BalanceReport {
    std::vector<HeldSuite> suitesHeld;
    std::vector<OpenCheckout> checkoutsOpen;
    std::vector<TrapCall> traps;
    // Other contract breaches: bad arguments, a check-in or release of nothing,
    // invalid parameter definitions, exceptions stopped at the boundary.
    std::vector<std::string> violations;
    // Releases of a suite that had been handed over with an error code; not a leak
    // either way, listed for tests that look for them.
    int32_t releasesAfterError = 0;

    bool clean() const noexcept;
    std::string describe() const;
};

// What a command is called in reports: "render", "smart pre-render", ...
const char* commandName(int32_t command) noexcept;

struct CommandOutcome {
    int32_t command = 0;
    KxErr code = 0; // what MainEntry returned
    BalanceReport balance;
    bool ok() const noexcept { return code == 0 && balance.clean(); }
};

// ------------------------------------------------------------- settings

// Called as progress runs from start to end of an iterate call; may be called
// from any worker thread, never by two at once.
using ProgressFn = void (*)(void* user, int32_t value, int32_t start, int32_t end);

struct RenderSettings {
    Depth depth = Depth::Bits8; // the layer is converted to it first
    bool smart = false;         // smart pre-render + smart render, else CmdRender
    int32_t quality = 0;        // 1: high quality
    Ratio downsampleX{1, 1};    // 1/n only in render(); any value in prepare()
    Ratio downsampleY{1, 1};
    Ratio pixelAspect{1, 1};
    int32_t currentTime = 0;
    int32_t timeStep = 1;
    int32_t totalTime = 1;
    uint32_t timeScale = 24;    // time units per second
    unsigned threads = 0;       // kernel threads; 0: the host's default
    // The smart pre-render's request, layer coordinates at the downsample;
    // default: the layer's bounds.
    std::optional<Rect> request;
    int32_t rowPadding = DefaultRowPadding; // of every world the host allocates
    CallLog* log = nullptr;     // null: the host's log, if any
    ProgressFn progress = nullptr;
    void* progressUser = nullptr;
};

// The largest output a smart render allocates (2^28 pixels, 4 GiB as float);
// a larger answer from the pre-render is refused with a HostError.
inline constexpr int64_t MaxSmartOutputPixels = int64_t(1) << 28;

// One layer checkout of a smart pre-render.
struct LayerCheckout {
    int32_t checkoutId = 0;
    int32_t index = 0;
    LayerRequest request{};
    LayerResult result{};
    int32_t currentTime = 0;
    int32_t timeStep = 0;
    uint32_t timeScale = 0;
};

struct RenderResult {
    KxErr code = 0;                          // the last command's result
    Image output;                            // origin = its place in the layer
    std::optional<PreRenderOutput> preRender; // smart renders
    std::vector<LayerCheckout> checkouts;    // in the order made
    std::vector<CommandOutcome> commands;    // one per command sent
    bool ok() const noexcept;
    std::string describeProblems() const;
};

// ---------------------------------------------------------------- commands

class Host;

// One command's records. Everything public may be changed between
// Host::prepare and Host::run; the host serves the calls from these. A command
// must not outlive the Host that prepared it.
class Command {
public:
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    int32_t command() const noexcept;

    HostInput input{};
    HostOutput output{};
    std::vector<ParamRecord> paramValues; // index 0: the layer
    std::vector<ParamRecord*> params;     // what MainEntry receives; may be edited
    World* outputWorld = nullptr;         // CmdRender: the output; else null
    void* extra = nullptr;                // &preRenderCall, &smartRenderCall or null

    LayerRequest request{};               // the host's request of either smart command
    PreRenderOutput preRenderOutput{};
    PreRenderCall preRenderCall{};
    SmartRenderCall smartRenderCall{};

    FaultPlan faults;
    CallLog* log = nullptr;
    unsigned threads = 0;
    ProgressFn progress = nullptr;
    void* progressUser = nullptr;

    // The input layer at the render's depth and downsample (null for commands
    // without one) and the output world the host allocated for it.
    std::shared_ptr<const Image> layer;
    std::optional<Image> outputImage;

    // Pre-render: filled by checkoutLayer. Smart render: what checkoutLayerPixels
    // delivers, by checkout id (copied from the pre-render by prepareSmartRender).
    std::map<int32_t, LayerCheckout> layerCheckouts;
    std::vector<LayerCheckout> checkoutOrder;

    // Smart render: allocates the output over `layerRect` (origin at its left,
    // top) and points request.rect at it.
    void allocateOutput(const Rect& layerRect, int32_t rowPadding = DefaultRowPadding);

    // What the command has left unbalanced so far.
    BalanceReport balance() const;
    // Parameter setup: the definitions addParam accepted, in order.
    std::vector<ParamRecord> addedParams() const;

    // While a Scope lives, the calling thread acts inside this command, so a test
    // can call the host's operations (broker, utilities, samplers) directly.
    class Scope {
    public:
        explicit Scope(Command& command);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        void* previous_;
    };

    struct State;
    State& state() noexcept { return *state_; }

private:
    friend class Host;
    explicit Command(int32_t command);
    std::unique_ptr<State> state_;
};

// ------------------------------------------------------------------- host

struct HostOptions {
    unsigned threads = 0;   // worker threads; 0: every core
    CallLog* log = nullptr; // default log of every command
    LoadOptions load;
};

struct GlobalSetupInfo {
    uint32_t effectVersion = 0;
    uint32_t capabilityFlags = 0;
    uint32_t capabilityFlags2 = 0;
};

// The layer as the renders of one depth, downsample and row padding read it:
// converted, box-filtered and padded once, then shared by every render that
// passes it. Made by Host::prepareLayer.
class PreparedLayer {
public:
    PreparedLayer() = default;
    const Image* image() const noexcept { return image_.get(); }

private:
    friend class Host;
    std::shared_ptr<const Image> image_;
    Depth depth_ = Depth::Bits8;
    Ratio downsampleX_{1, 1}, downsampleY_{1, 1};
    int32_t rowPadding_ = DefaultRowPadding;
};

class Host {
public:
    explicit Host(Module module, HostOptions options = {});
    // Loads the module and runs global setup and parameter setup; throws
    // ModuleError or HostError naming what failed.
    static std::unique_ptr<Host> open(const std::string& path, HostOptions options = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const Module& module() const noexcept;
    unsigned threads() const noexcept;

    // ---- lifecycle (each throws HostError when the command leaves the books
    // unbalanced or fails; the low-level path below reports instead)
    std::string about(const std::string& messageTextOnEntry = {});
    const GlobalSetupInfo& globalSetup();
    // Collects the definitions addParam hands over; replaces earlier ones.
    void paramsSetup();

    const GlobalSetupInfo& globalInfo() const noexcept;
    int32_t paramCount() const noexcept;                     // as the effect reported it
    const std::vector<ParamRecord>& definitions() const noexcept; // parameter 1 first
    int32_t paramIndex(std::string_view name) const noexcept; // -1 when unknown

    // ---- values. Throw HostError for an unknown parameter, a point value for a
    // slider (or the reverse) or a slider value outside its valid range.
    void setParam(std::string_view name, const ParamTrack& track);
    void setParam(int32_t index, const ParamTrack& track);
    const ParamTrack& param(int32_t index) const;

    // ---- high level: one frame, plain or smart. Throws HostError for settings the
    // host cannot serve and when a trap entry was called.
    RenderResult render(const Image& layer, const RenderSettings& settings = {});
    // The layer made ready for renders with these settings' depth, downsample
    // and row padding, the box filter on the host's threads; and a render of
    // it, which must use the same three (HostError otherwise). The pixels and
    // calls are those of render(layer, settings).
    PreparedLayer prepareLayer(const Image& layer, const RenderSettings& settings = {});
    // The same, sharing `layer` instead of copying it when it is already what
    // the renders read; its pixels must then stay as they are while renders
    // may read them.
    PreparedLayer prepareLayer(std::shared_ptr<const Image> layer, const RenderSettings& settings = {});
    RenderResult render(const PreparedLayer& layer, const RenderSettings& settings = {});

    // ---- low level
    std::unique_ptr<Command> prepare(int32_t command, const Image* layer = nullptr,
                                     const RenderSettings& settings = {});
    // A smart render following `preRender` (which has run): same layer and
    // settings, its checkouts, the output over its resultRect.
    std::unique_ptr<Command> prepareSmartRender(const Command& preRender);
    // Sends the command once; reports the result and the balance.
    CommandOutcome run(Command& command);

    struct Impl;

private:
    std::unique_ptr<Command> prepareWith(int32_t command, std::shared_ptr<const Image> layer,
                                         const RenderSettings& settings);
    std::unique_ptr<Impl> impl_;
};

} // namespace simhost
