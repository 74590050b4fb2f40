/*
 * Runs an effect module as its host: loads it, sends it commands and judges what it left behind.
 * open() sends global setup and then parameter setup, whose definitions and default tracks are
 * kept in Impl and feed the parameter array of later commands. prepareWith() builds a command and
 * run() sends it once, with the command's state set as the current one for the duration of the
 * call. render() joins these steps, either as one render command or as a smart pre-render whose
 * answer sizes the smart render that follows.
 */
#include "HostImpl.h"
#include "State.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

namespace simhost {

// ------------------------------------------------------------ ParamTrack

ParamTrack ParamTrack::constant(double value) {
    ParamTrack t;
    // One key is enough for a constant, because at() holds the first key's value before its time
    // and the last key's value after it.
    t.keys_ = {Keyframe{0.0, value, 0.0}};
    return t;
}

ParamTrack ParamTrack::constant(double x, double y) {
    ParamTrack t;
    t.keys_ = {Keyframe{0.0, x, y}};
    return t;
}

ParamTrack ParamTrack::keyframed(std::vector<Keyframe> keys) {
    if (keys.empty()) throw HostError("a keyframed value needs at least one key");
    // Sorting lets callers give keys in any order and puts equal times side by side, so the loop
    // below needs to compare neighbours only. Equal times must be refused, since at() divides by
    // the difference between two neighbouring times.
    std::sort(keys.begin(), keys.end(),
              [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; });
    for (std::size_t i = 1; i < keys.size(); ++i)
        if (keys[i].time == keys[i - 1].time)
            throw HostError("two keys at time " + std::to_string(keys[i].time));
    ParamTrack t;
    t.keys_ = std::move(keys);
    return t;
}

Keyframe ParamTrack::at(double seconds) const noexcept {
    if (seconds <= keys_.front().time) return Keyframe{seconds, keys_.front().x, keys_.front().y};
    if (seconds >= keys_.back().time) return Keyframe{seconds, keys_.back().x, keys_.back().y};
    // The two returns above leave only times strictly between the first and last key, so next is
    // neither begin nor end and next - 1 exists. With keys 10 at 1 s and 20 at 3 s, time 1.5 gives
    // f = 0.25 and the value 12.5.
    const auto next = std::upper_bound(keys_.begin(), keys_.end(), seconds,
                                       [](double t, const Keyframe& k) { return t < k.time; });
    const Keyframe& b = *next;
    const Keyframe& a = *(next - 1);
    const double f = (seconds - a.time) / (b.time - a.time);
    return Keyframe{seconds, a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
}

// --------------------------------------------------------------- results

bool RenderResult::ok() const noexcept {
    // In a smart render the code is that of the last command sent, so the outcomes are checked one
    // by one as well.
    if (code != 0) return false;
    for (const CommandOutcome& c : commands)
        if (!c.ok()) return false;
    return true;
}

const char* commandName(int32_t command) noexcept {
    switch (command) {
    case CmdAbout: return "about";
    case CmdGlobalSetup: return "global setup";
    case CmdParamsSetup: return "parameter setup";
    case CmdRender: return "render";
    case CmdSmartPreRender: return "smart pre-render";
    case CmdSmartRender: return "smart render";
    default: return "command";
    }
}

namespace {

// Gives one line for a nonzero code and one for each line of the balance report, each ending in a
// newline and starting with the command's name. The text is empty when there is nothing to tell,
// so callers test for that before they drop the last newline.
std::string outcomeText(const CommandOutcome& c) {
    std::string out;
    if (c.code != 0)
        out += std::string(commandName(c.command)) + " returned " + std::to_string(c.code) + '\n';
    if (!c.balance.clean()) {
        std::istringstream lines(c.balance.describe());
        for (std::string line; std::getline(lines, line);)
            out += std::string(commandName(c.command)) + ": " + line + '\n';
    }
    return out;
}

} // namespace

std::string RenderResult::describeProblems() const {
    std::string out;
    for (const CommandOutcome& c : commands) out += outcomeText(c);
    if (!out.empty()) out.pop_back();
    return out;
}

namespace {

// Rows in bands of `bandRows` on the pool's threads (`threads`, 0: all of them).
RowSplitter splitterOn(detail::WorkerPool& pool, unsigned threads, int32_t bandRows) {
    // The count is settled here, when the splitter is made, and not when it is called. The
    // splitter keeps a reference to the pool, which must outlive it.
    if (threads == 0) threads = pool.size();
    pool.ensure(threads);
    return [&pool, threads, bandRows](int32_t rows, const std::function<void(int32_t, int32_t)>& fill) {
        // This lives on the stack and the bands reach it through a bare pointer, so pool.run must
        // not return before the last band is done.
        struct Bands {
            const std::function<void(int32_t, int32_t)>* fill;
            int32_t rows, perBand;
        } bands{&fill, rows, bandRows};
        // The callback captures nothing, so all it needs comes through context. Rounding up gives
        // a short last band: 130 rows in bands of 64 make 3 bands, the last covering rows 128 to
        // 130. As the callback is noexcept, an exception thrown by fill ends the process.
        pool.run([](void* context, int32_t band) noexcept {
                     const Bands& b = *static_cast<const Bands*>(context);
                     const int32_t begin = band * b.perBand;
                     (*b.fill)(begin, std::min(b.rows, begin + b.perBand));
                 },
                 &bands, (rows + bandRows - 1) / bandRows, threads);
    };
}

// A new output's rows are fenced in bands this tall, so that the threads
// first touching its pages touch different ones.
constexpr int32_t OutputBandRows = 64;

} // namespace

// --------------------------------------------------------------- Command

Command::Command(int32_t command) : state_(std::make_unique<State>(*this, command)) {}
// Defined here, where State is a complete type, as the unique_ptr needs that to delete it.
Command::~Command() = default;

int32_t Command::command() const noexcept { return state_->commandCode; }

void Command::allocateOutput(const Rect& layerRect, int32_t rowPadding) {
    // The sides of a rectangle an effect answers may lie further apart than 32 bits.
    int64_t w = std::max<int64_t>(0, int64_t(layerRect.right) - layerRect.left);
    int64_t h = std::max<int64_t>(0, int64_t(layerRect.bottom) - layerRect.top);
    if (w == 0 || h == 0) w = h = 0; // an empty output needs no rows, not even their padding
    if (w * h > MaxSmartOutputPixels)
        throw HostError("the output of " + std::to_string(w) + " x " + std::to_string(h) +
                        " pixels is larger than this host allocates");
    // Replaces an output image the command already had. The image's origin is the rectangle's top
    // left corner, so its pixels keep their place in layer coordinates.
    outputImage.emplace(int32_t(w), int32_t(h), state_->settings.depth, layerRect.left, layerRect.top, rowPadding,
                        splitterOn(detail::pool(*state_), state_->settings.threads, OutputBandRows));
    // The rectangle is kept as given, even where the image was reduced to 0 x 0.
    request.rect = layerRect;
}

BalanceReport Command::balance() const { return state_->balance(); }

std::vector<ParamRecord> Command::addedParams() const {
    // The copy is complete before the lock is released, so the caller gets a list that later
    // additions do not touch.
    std::lock_guard lock(state_->mutex);
    return state_->added;
}

// The previous state is read before this command's state replaces it, so scopes can nest. They
// must end in reverse order, or the wrong state becomes current again.
Command::Scope::Scope(Command& command) : previous_(detail::currentState()) {
    command.state_->arm();
    detail::setCurrentState(command.state_.get());
}

Command::Scope::~Scope() { detail::setCurrentState(static_cast<Command::State*>(previous_)); }

// ------------------------------------------------------------------ Host

Host::Host(Module module, HostOptions options)
    : impl_(std::make_unique<Impl>(std::move(module), options)) {}

Host::~Host() = default;

std::unique_ptr<Host> Host::open(const std::string& path, HostOptions options) {
    auto host = std::make_unique<Host>(Module::load(path, options.load), options);
    // Both setups throw on failure, so a host returned from here has its global information and
    // parameter definitions in place.
    host->globalSetup();
    host->paramsSetup();
    return host;
}

const Module& Host::module() const noexcept { return impl_->module; }
unsigned Host::threads() const noexcept { return impl_->pool.size(); }

namespace {

[[noreturn]] void failCommand(const std::string& path, const CommandOutcome& c) {
    std::string text = outcomeText(c);
    if (!text.empty()) text.pop_back();
    throw HostError(path + ": " + text);
}

} // namespace

std::string Host::about(const std::string& messageTextOnEntry) {
    auto cmd = prepare(CmdAbout);
    // Text that does not fit is cut, and the buffer's last byte is left untouched by the copy.
    std::strncpy(cmd->output.messageText, messageTextOnEntry.c_str(), MessageTextSize - 1);
    const CommandOutcome c = run(*cmd);
    if (!c.ok()) failCommand(impl_->module.path(), c);
    // The effect may fill the whole buffer without a terminating zero, so the length search stops
    // at the buffer's size.
    return std::string(cmd->output.messageText,
                       strnlen(cmd->output.messageText, MessageTextSize));
}

const GlobalSetupInfo& Host::globalSetup() {
    auto cmd = prepare(CmdGlobalSetup);
    const CommandOutcome c = run(*cmd);
    if (!c.ok()) failCommand(impl_->module.path(), c);
    // Stored only after the command succeeded, so a failed setup leaves the earlier information.
    // The returned reference is to the host's own copy, which the next successful call overwrites.
    impl_->info = GlobalSetupInfo{cmd->output.effectVersion, cmd->output.capabilityFlags,
                                  cmd->output.capabilityFlags2};
    return impl_->info;
}

void Host::paramsSetup() {
    auto cmd = prepare(CmdParamsSetup);
    const CommandOutcome c = run(*cmd);
    if (!c.ok()) failCommand(impl_->module.path(), c);
    std::vector<ParamRecord>& added = cmd->state().added;
    // The reported count includes the layer at index 0, which the effect does not add: three added
    // parameters must be reported as 4.
    if (cmd->output.paramCount != int32_t(added.size()) + 1)
        throw HostError(impl_->module.path() + ": parameter setup reported " +
                        std::to_string(cmd->output.paramCount) + " parameters but added " +
                        std::to_string(added.size()) + " besides the layer");
    // paramIndex() returns the first match, so a second parameter of the same name could not be
    // reached by name.
    std::set<std::string> names;
    for (const ParamRecord& p : added)
        if (!names.insert(p.paramName).second)
            throw HostError(impl_->module.path() + ": two parameters named \"" +
                            std::string(p.paramName) + '"');
    // The host's own lists change only from here on, after all checks, so a refused setup leaves
    // the earlier definitions and values.
    impl_->definitions = added;
    impl_->paramCount = cmd->output.paramCount;
    impl_->tracks.clear();
    // Each definition gets a track, even one that takes no value, so that the same index fits both
    // lists.
    for (const ParamRecord& p : added) {
        // Defaults are 16.16 fixed point and tracks hold plain numbers: a stored 98304 becomes
        // 1.5.
        if (p.paramType == ParamTypeFixedSlider)
            impl_->tracks.push_back(ParamTrack::constant(p.data.slider.defaultValue / 65536.0));
        else if (p.paramType == ParamTypePoint)
            impl_->tracks.push_back(ParamTrack::constant(p.data.point.xDefault / 65536.0,
                                                         p.data.point.yDefault / 65536.0));
        else
            impl_->tracks.emplace_back();
    }
}

const GlobalSetupInfo& Host::globalInfo() const noexcept { return impl_->info; }
int32_t Host::paramCount() const noexcept { return impl_->paramCount; }
const std::vector<ParamRecord>& Host::definitions() const noexcept { return impl_->definitions; }

// Index 0 is the layer, so definitions[0] is parameter 1. The comparison is exact, including case,
// and -1 means no such name.
int32_t Host::paramIndex(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < impl_->definitions.size(); ++i)
        if (name == impl_->definitions[i].paramName) return int32_t(i + 1);
    return -1;
}

void Host::setParam(std::string_view name, const ParamTrack& track) {
    const int32_t index = paramIndex(name);
    if (index < 0) throw HostError("no parameter named \"" + std::string(name) + '"');
    setParam(index, track);
}

void Host::setParam(int32_t index, const ParamTrack& track) {
    if (index < 1 || index > int32_t(impl_->definitions.size()))
        throw HostError("no parameter at index " + std::to_string(index));
    const ParamRecord& p = impl_->definitions[std::size_t(index - 1)];
    if (p.paramType == ParamTypeFixedSlider) {
        const double lo = p.data.slider.validMin / 65536.0, hi = p.data.slider.validMax / 65536.0;
        // Checking the keys covers all times, because at() interpolates linearly between
        // neighbours and holds the end values outside them.
        for (const Keyframe& k : track.keys()) {
            if (k.y != 0.0)
                throw HostError(std::string(p.paramName) + " is a slider and takes one value");
            // Written as a negated range test so that a NaN, for which both comparisons are false,
            // is refused too.
            if (!(k.x >= lo && k.x <= hi))
                throw HostError(std::string(p.paramName) + ": " + std::to_string(k.x) +
                                " is outside its valid range " + std::to_string(lo) + " to " +
                                std::to_string(hi));
        }
    } else if (p.paramType != ParamTypePoint) {
        // Only sliders and points take values. A point's keys are stored without a range check.
        throw HostError(std::string(p.paramName) + " takes no value");
    }
    impl_->tracks[std::size_t(index - 1)] = track;
}

const ParamTrack& Host::param(int32_t index) const {
    if (index < 1 || index > int32_t(impl_->tracks.size()))
        throw HostError("no parameter at index " + std::to_string(index));
    return impl_->tracks[std::size_t(index - 1)];
}

namespace {

// 1/n downsample factors are the only ones the host can box-filter.
int32_t wholeFactor(const Ratio& r) noexcept {
    // Gives the divisor n, or 0 when the ratio cannot be used: 1/4 gives 4, 3/3 gives 1 and 2/3
    // gives 0.
    if (r.num == 1 && r.den >= 1 && r.den <= 1024) return int32_t(r.den);
    if (r.num > 0 && r.den == uint32_t(r.num)) return 1;
    return 0;
}

// Output rows in bands of this many, for the pool's threads to share.
constexpr int32_t DownsampleBandRows = 8;

// Brings a layer into the form the commands read: depth first, then size, then row padding, with
// the origin at 0, 0. The result is const and shared, so several commands can use one copy.
std::shared_ptr<const Image> renderLayer(const Image& layer, const RenderSettings& settings,
                                         detail::WorkerPool& pool) {
    Image at = layer.depth() == settings.depth ? layer : convertDepth(layer, settings.depth);
    at.setOrigin(0, 0);
    const int32_t fx = wholeFactor(settings.downsampleX), fy = wholeFactor(settings.downsampleY);
    const RowSplitter onThePool = splitterOn(pool, settings.threads, DownsampleBandRows);
    // An axis whose factor came out as 0 is treated as full size here; checkFactors() is what
    // refuses such factors, and prepare() does not call it.
    if (fx > 1 || fy > 1) at = downsample(at, std::max(fx, 1), std::max(fy, 1), onThePool);
    // Padding is what a row takes beyond its pixels: 100 pixels of 4 bytes in a row of 416 bytes
    // leave 16. The copy goes row by row because the two images have different row lengths.
    if (at.world()->rowBytes - at.width() * int32_t(pixelSize(at.depth())) != settings.rowPadding) {
        Image padded(at.width(), at.height(), at.depth(), 0, 0, settings.rowPadding);
        for (int32_t y = 0; y < at.height(); ++y)
            std::memcpy(padded.rowData(y), at.rowData(y),
                        std::size_t(at.width()) * pixelSize(at.depth()));
        at = std::move(padded);
    }
    at.setOrigin(0, 0);
    return std::make_shared<const Image>(std::move(at));
}

// A layer that is already what the renders read (their depth, full size, their
// row padding, at the origin) needs no copy of its own.
bool readyAsItIs(const Image& layer, const RenderSettings& settings) noexcept {
    return layer.depth() == settings.depth && wholeFactor(settings.downsampleX) == 1 &&
           wholeFactor(settings.downsampleY) == 1 &&
           layer.rowBytes() - layer.width() * int32_t(pixelSize(layer.depth())) == settings.rowPadding &&
           layer.originX() == 0 && layer.originY() == 0;
}

} // namespace

std::unique_ptr<Command> Host::prepare(int32_t command, const Image* layer,
                                       const RenderSettings& settings) {
    // With no layer the command is still built, but a render then has no output image.
    return prepareWith(command, layer ? renderLayer(*layer, settings, impl_->pool) : nullptr, settings);
}

std::unique_ptr<Command> Host::prepareWith(int32_t command, std::shared_ptr<const Image> layer,
                                           const RenderSettings& settings) {
    std::unique_ptr<Command> cmd(new Command(command));
    Command::State& s = cmd->state();
    s.host = impl_.get();
    s.settings = settings;
    cmd->layer = std::move(layer);

    // The input holds addresses of shared tables and of this command's state, so the command must
    // live as long as the effect may use them.
    HostInput& in = cmd->input;
    in.callbacks = detail::paramCallbacks();
    in.utils = &detail::utilityTable();
    in.effectRef = &s.ref;
    in.quality = settings.quality;
    in.currentTime = settings.currentTime;
    in.timeStep = settings.timeStep;
    in.totalTime = settings.totalTime;
    in.timeScale = settings.timeScale;
    in.downsampleX = settings.downsampleX;
    in.downsampleY = settings.downsampleY;
    in.pixelAspectRatio = settings.pixelAspect;
    in.suiteBroker = &detail::suiteBroker();

    // A log in the settings takes precedence over the one the host was opened with.
    cmd->log = settings.log ? settings.log : impl_->options.log;
    cmd->threads = settings.threads;
    cmd->progress = settings.progress;
    cmd->progressUser = settings.progressUser;

    // The parameter array holds the values at the command's time, as a host passes them.
    cmd->paramValues.resize(impl_->definitions.size() + 1);
    // Slot 0 is the layer and slot i is definitions[i - 1]. A time scale of 0 is replaced by 1 for
    // this conversion only; the input above keeps the 0.
    for (std::size_t i = 0; i < cmd->paramValues.size(); ++i)
        detail::writeParamValue(s, int32_t(i), settings.currentTime,
                                settings.timeScale ? settings.timeScale : 1, cmd->paramValues[i]);
    // Pointers are taken only once the array has its final size, since a later resize could move
    // the records and leave these dangling.
    for (ParamRecord& p : cmd->paramValues) cmd->params.push_back(&p);

    const Rect bounds = cmd->layer ? Rect{0, 0, cmd->layer->width(), cmd->layer->height()}
                                   : Rect{0, 0, 0, 0};
    switch (command) {
    case CmdRender:
        if (cmd->layer) {
            cmd->outputImage.emplace(cmd->layer->width(), cmd->layer->height(), settings.depth, 0, 0,
                                     settings.rowPadding, splitterOn(impl_->pool, settings.threads, OutputBandRows));
            cmd->outputWorld = cmd->outputImage->world();
        }
        break;
    case CmdSmartPreRender:
        // Without a requested rectangle the effect is asked for the whole layer, as it is after
        // downsampling.
        cmd->request.rect = settings.request ? *settings.request : bounds;
        cmd->request.channelMask = 0xF;
        // The call record points back into the command, so a command must not be moved or copied
        // once it is prepared.
        cmd->preRenderCall = PreRenderCall{&cmd->request, &cmd->preRenderOutput,
                                           &detail::preRenderCallbacks()};
        cmd->extra = &cmd->preRenderCall;
        break;
    case CmdSmartRender:
        cmd->request.channelMask = 0xF;
        cmd->smartRenderCall = SmartRenderCall{&cmd->request, &detail::smartRenderCallbacks()};
        cmd->extra = &cmd->smartRenderCall;
        // prepareSmartRender() passes no layer, so it skips this and allocates from the
        // pre-render's answer instead.
        if (cmd->layer) cmd->allocateOutput(bounds, settings.rowPadding);
        break;
    default: break;
    }
    return cmd;
}

std::unique_ptr<Command> Host::prepareSmartRender(const Command& preRender) {
    const Command::State& pre = *preRender.state_;
    // The layer is left out so that it is not converted a second time; the next line shares the
    // one the pre-render used.
    auto cmd = prepare(CmdSmartRender, nullptr, pre.settings);
    cmd->layer = preRender.layer;
    // prepare() filled slot 0 while the command had no layer yet, so it is written again now that
    // the layer is set.
    detail::writeParamValue(cmd->state(), 0, pre.settings.currentTime, 1, cmd->paramValues[0]);
    // Checkouts made during the pre-render are carried over, which makes them known to the smart
    // render.
    cmd->layerCheckouts = preRender.layerCheckouts;
    cmd->checkoutOrder = preRender.checkoutOrder;
    // Copied from the command and not from its settings, so that changes made to the pre-render
    // after it was prepared carry over.
    cmd->log = preRender.log;
    cmd->threads = preRender.threads;
    cmd->progress = preRender.progress;
    cmd->progressUser = preRender.progressUser;
    // The output takes the rectangle the effect answered, not the one it was asked for. This
    // throws HostError when that exceeds the host's pixel limit.
    cmd->allocateOutput(preRender.preRenderOutput.resultRect, pre.settings.rowPadding);
    return cmd;
}

CommandOutcome Host::run(Command& command) {
    Command::State& s = *command.state_;
    if (s.ran) throw HostError("a command is sent once; prepare another");
    // Set before the call, so a command whose effect failed or threw cannot be sent again either.
    s.ran = true;
    s.arm();
    CommandOutcome outcome;
    outcome.command = s.commandCode;

    detail::Trace t(&s, "MainEntry");
    t.arg("command", s.commandCode);
    // Kept so that a command run while another is current hands the place back. The catch below
    // stops exceptions from the effect, so the restoring line is reached in that case too.
    Command::State* previous = detail::currentState();
    detail::setCurrentState(&s);
    try {
        outcome.code = impl_->module.mainEntry()(s.commandCode, &command.input, &command.output,
                                                 command.params.data(), command.outputWorld,
                                                 command.extra);
    } catch (...) {
        s.violation("an exception escaped MainEntry");
        outcome.code = ErrHostException;
    }
    detail::setCurrentState(previous);
    t.result(outcome.code);

    // Memory the effect was handed but does not own must be as it was left.
    if (command.outputImage && !command.outputImage->guardsIntact())
        s.violation("the output world was written outside its pixels");
    if (command.layer && !command.layer->guardsIntact())
        s.violation("the input layer was written outside its pixels");
    // A checkout may have no pixels, hence the null test.
    for (const auto& [id, world] : s.layerPixels)
        if (world && !world->guardsIntact())
            s.violation("the pixels of checkout " + std::to_string(id) +
                        " were written outside their bounds");
    // Taken after the guard checks, so that what they record can still enter the report.
    outcome.balance = s.balance();
    return outcome;
}

namespace {

void checkFactors(const RenderSettings& settings) {
    if (!wholeFactor(settings.downsampleX) || !wholeFactor(settings.downsampleY))
        throw HostError("downsample factors must be 1/n");
}

// Compares the fields, not the value: 1/1 and 2/2 count as different, although both mean full
// size.
bool sameRatio(const Ratio& a, const Ratio& b) { return a.num == b.num && a.den == b.den; }

} // namespace

PreparedLayer Host::prepareLayer(const Image& layer, const RenderSettings& settings) {
    checkFactors(settings);
    PreparedLayer prepared;
    prepared.image_ = renderLayer(layer, settings, impl_->pool);
    // These four settings shaped the pixels; render() compares them with its own and refuses a
    // layer prepared for others.
    prepared.depth_ = settings.depth;
    prepared.downsampleX_ = settings.downsampleX;
    prepared.downsampleY_ = settings.downsampleY;
    prepared.rowPadding_ = settings.rowPadding;
    return prepared;
}

PreparedLayer Host::prepareLayer(std::shared_ptr<const Image> layer, const RenderSettings& settings) {
    checkFactors(settings);
    if (!layer) throw HostError("the layer is empty");
    // The image is shared without a copy only when it already fits; otherwise the overload above
    // makes a converted one. A shared image must not be changed by its other owners while renders
    // read it.
    if (!readyAsItIs(*layer, settings)) return prepareLayer(*layer, settings);
    PreparedLayer prepared;
    prepared.image_ = std::move(layer);
    prepared.depth_ = settings.depth;
    prepared.downsampleX_ = settings.downsampleX;
    prepared.downsampleY_ = settings.downsampleY;
    prepared.rowPadding_ = settings.rowPadding;
    return prepared;
}

RenderResult Host::render(const Image& layer, const RenderSettings& settings) {
    checkFactors(settings);
    return render(prepareLayer(layer, settings), settings);
}

RenderResult Host::render(const PreparedLayer& layer, const RenderSettings& settings) {
    checkFactors(settings);
    if (!layer.image_) throw HostError("the prepared layer is empty");
    if (layer.depth_ != settings.depth || !sameRatio(layer.downsampleX_, settings.downsampleX) ||
        !sameRatio(layer.downsampleY_, settings.downsampleY) || layer.rowPadding_ != settings.rowPadding)
        throw HostError("the layer was prepared for another depth, downsample or row padding");
    if (settings.pixelAspect.num <= 0 || settings.pixelAspect.den == 0)
        throw HostError("pixel aspect ratio must be positive");
    if (settings.timeScale == 0) throw HostError("time scale must not be 0");

    RenderResult result;
    // Traps end the render with an exception, whereas an error code from the effect is returned in
    // the result for the caller to judge.
    auto trapped = [&](const CommandOutcome& c) {
        if (!c.balance.traps.empty()) failCommand(impl_->module.path(), c);
    };
    if (!settings.smart) {
        auto cmd = prepareWith(CmdRender, layer.image_, settings);
        result.commands.push_back(run(*cmd));
        trapped(result.commands.back());
        result.code = result.commands.back().code;
        // The output is handed over even when the code is not 0, so the caller can see what the
        // effect had written by then.
        result.output = std::move(*cmd->outputImage);
        return result;
    }
    auto pre = prepareWith(CmdSmartPreRender, layer.image_, settings);
    result.commands.push_back(run(*pre));
    trapped(result.commands.back());
    result.code = result.commands.back().code;
    // Recorded before the code is tested, so a failed pre-render still shows its checkouts.
    result.checkouts = pre->checkoutOrder;
    // Without a successful pre-render there is no rectangle to size an output by, so the result
    // ends with one command and no output set here.
    if (result.code != 0) return result;
    result.preRender = pre->preRenderOutput;
    // Prepared only after the pre-render has run, because its result rectangle and checkouts are
    // read here.
    auto smart = prepareSmartRender(*pre);
    result.commands.push_back(run(*smart));
    trapped(result.commands.back());
    result.code = result.commands.back().code;
    result.output = std::move(*smart->outputImage);
    return result;
}

} // namespace simhost
