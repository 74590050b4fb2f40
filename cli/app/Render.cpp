// vresk render: one frame or a sequence through the effect, from a file or the
// built-in test card, into PNG or OpenEXR files.
#include "app/Commands.h"
#include "app/Json.h"
#include "app/Overlay.h"
#include "app/Progress.h"
#include "app/Values.h"
#include "imageio/Image.h"
#include "imageio/ImageFile.h"
#include "imageio/AtomicFile.h"
#include "imageio/Sha256.h"
#include "imageio/TestCard.h"

#include <simhost/Host.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace vresk {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Frames are whole steps of the host's clock: 24 units a second, one unit a frame.
constexpr uint32_t TimeScale = 24;

// How far a smart render's output may reach beyond the layer, in full-resolution
// pixels: the effect's output grows around the end of the drag, and the host asks
// for at most this much more than the layer so that a far-away drag cannot make
// it allocate without limit.
constexpr int32_t OutputReach = 1024;

// The options as text, parsed later by runRender. An empty string means the option was not given.
// from, to, reach and radius hold one entry for each use of their flag, which is how several keys
// reach one control.
struct RenderArgs {
    std::string input;
    std::string output;
    std::string module;
    std::vector<std::string> from, to, reach, radius;
    std::string quality = "normal";
    std::string path = "smart";
    std::string depth;
    std::string downsample;
    std::string pixelAspect;
    std::string frames;
    std::string crop;
    std::string size;
    std::string trace;
    std::string threads;
    bool quiet = false;
    bool stats = false;
    bool overlay = false;
};

simhost::Depth toHostDepth(Depth d) {
    switch (d) {
    case Depth::Bits8: return simhost::Depth::Bits8;
    case Depth::Bits16: return simhost::Depth::Bits16;
    case Depth::Float: return simhost::Depth::Float;
    }
    return simhost::Depth::Bits8;
}

Depth fromHostDepth(simhost::Depth d) {
    switch (d) {
    case simhost::Depth::Bits8: return Depth::Bits8;
    case simhost::Depth::Bits16: return Depth::Bits16;
    case simhost::Depth::Float: return Depth::Float;
    }
    return Depth::Bits8;
}

// The layer as the host holds it: its first pixel is layer (0, 0).
simhost::Image toHostImage(const Image& image) {
    simhost::Image out(image.width(), image.height(), toHostDepth(image.depth()));
    // Rows are copied one at a time because the host's rows may be longer than the image's. The
    // amount copied is the source's row size, which fits because out was made with the same width
    // and depth.
    for (int32_t y = 0; y < image.height(); ++y)
        std::memcpy(out.rowData(y), static_cast<const unsigned char*>(image.bytes()) + y * image.rowBytes(),
                    image.rowBytes());
    return out;
}

// Rows without the host's padding.
Image fromHostImage(const simhost::Image& image) {
    Image out(fromHostDepth(image.depth()), image.width(), image.height());
    for (int32_t y = 0; y < image.height(); ++y)
        std::memcpy(static_cast<unsigned char*>(out.bytes()) + y * out.rowBytes(), image.rowData(y),
                    out.rowBytes());
    // A smart render may start left of or above the layer, so the origin can be negative and has
    // to travel with the pixels.
    out.originX = image.originX();
    out.originY = image.originY();
    return out;
}

// Division in C++ rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: -7 / 2 gives -3, and floorDiv gives -4. b must not be zero.
int32_t floorDiv(int32_t a, int32_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// Rounding up is rounding down on the negated value: ceilDiv(7, 2) is -floorDiv(-7, 2), which is
// 4.
int32_t ceilDiv(int32_t a, int32_t b) { return -floorDiv(-a, b); }

std::string describeCode(KxErr code) {
    switch (code) {
    case ErrOutOfMemory: return "4 (out of memory)";
    case ErrInternal: return "516 (internal error)";
    default: return std::to_string(code);
    }
}

// One control as the user set it: flag, parameter name, keys.
struct Control {
    const char* flag;
    // Looked up in the loaded module with paramIndex, so it has to match the name the effect
    // declares.
    const char* paramName;
    bool point;
    // Empty when the flag was not given; runRender then sets nothing on the hosts for this
    // control.
    std::vector<KeyedText> keys;
};

// In 16.16 fixed point 65536 stands for 1.0, so 98304 becomes 1.5.
double fixedToDouble(KxFixed v) { return static_cast<double>(v) / 65536.0; }

std::string formatValue(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Builds the host's track for a control, checking values against what the
// effect declared at parameter setup.
simhost::ParamTrack makeTrack(const simhost::Host& host, const Control& c, int32_t index) {
    // Parameter indices count from 1 and this list from 0, so parameter 1 is element 0. runRender
    // turns away an index below 1 before it calls this.
    const ParamRecord& def = host.definitions().at(static_cast<size_t>(index - 1));
    std::vector<simhost::Keyframe> keys;
    for (const KeyedText& k : c.keys) {
        simhost::Keyframe key;
        // Key times are in seconds: frame 12 at 24 units a second becomes 0.5. A value without a
        // frame sits at 0.
        key.time = k.frame ? static_cast<double>(*k.frame) / TimeScale : 0.0;
        const std::string shown = k.frame ? std::to_string(*k.frame) + ":" + k.value : k.value;
        if (c.point) {
            if (def.paramType != ParamTypePoint)
                throw Failure(std::string("the effect's parameter ") + c.paramName + " is not a point");
            // runRender has already shifted this text into layer coordinates, so the limit below
            // applies to the shifted numbers: with an image origin of -100, a typed 32700 arrives
            // as 32800 and is refused.
            const PointValue p = parsePoint(c.flag, k.value);
            // Points travel as 16.16 fixed point.
            if (std::fabs(p.x) > 32767.0 || std::fabs(p.y) > 32767.0)
                throw UsageError(std::string(c.flag) + " '" + shown +
                                 "': coordinates must lie within -32767 to 32767");
            key.x = p.x;
            key.y = p.y;
        } else {
            if (def.paramType != ParamTypeFixedSlider)
                throw Failure(std::string("the effect's parameter ") + c.paramName + " is not a slider");
            const double v = parseNumber(c.flag, k.value);
            const double lo = fixedToDouble(def.data.slider.validMin);
            const double hi = fixedToDouble(def.data.slider.validMax);
            // Written as a negated "inside the range" test so that a NaN, which fails every
            // comparison, is refused too.
            if (!(v >= lo && v <= hi))
                throw UsageError(std::string(c.flag) + " '" + shown + "': out of range; " + c.paramName +
                                 " accepts " + formatValue(lo) + " to " + formatValue(hi));
            key.x = v;
        }
        keys.push_back(key);
    }
    // Only a lone value without a frame becomes a constant. A lone FRAME:VALUE still makes a
    // keyframed track, with one key.
    if (keys.size() == 1 && !c.keys.front().frame)
        return c.point ? simhost::ParamTrack::constant(keys[0].x, keys[0].y)
                       : simhost::ParamTrack::constant(keys[0].x);
    return simhost::ParamTrack::keyframed(std::move(keys));
}

// What one frame leaves for the trace and the statistics. Each frame has its own element in
// runRender's outcomes, written by the one worker that claimed the frame and read after the
// workers have joined, so no lock guards it.
struct FrameOutcome {
    int64_t frame = 0;
    std::string path;
    std::string digest;
    int32_t width = 0, height = 0;
    int32_t originX = 0, originY = 0;
    double renderSeconds = 0.0;
    double writeSeconds = 0.0;
    double digestSeconds = 0.0;
    bool balanced = true;
    std::vector<std::string> trace; // JSON lines, when tracing
};

// Carries a worker's progress slot through the host's untyped callback pointer. It lives on the
// worker's stack for the whole frame loop, so the pointer stays valid during each render.
struct ProgressUser {
    Progress* progress;
    size_t slot;
};

// Turns the effect's own progress range into a fraction: value 30 in a range of 20 to 40 gives
// 0.5. An empty or reversed range is ignored, which also avoids dividing by zero. user must point
// to a ProgressUser.
void onProgress(void* user, int32_t value, int32_t start, int32_t end) {
    auto* u = static_cast<ProgressUser*>(user);
    if (end > start) u->progress->setFraction(u->slot, double(value - start) / double(end - start));
}

// A call record as a JSON line that also names its frame.
std::string traceLine(const simhost::CallRecord& record, int64_t frame) {
    std::string line = record.toJson();
    const std::string field = "\"frame\":" + std::to_string(frame);
    // The field goes in right after the opening brace, with a comma only if other fields follow:
    // {} becomes {"frame":3} and {"a":1} becomes {"frame":3,"a":1}. Text that does not start with
    // a brace passes through unchanged.
    if (line.size() >= 2 && line.front() == '{')
        line.insert(1, line.size() > 2 ? field + "," : field);
    return line;
}

// Checks the arguments, reads the layer, opens the hosts, renders the frames on one or more
// workers, then writes the trace and prints the statistics. Returns 0 on success; trouble leaves
// as an exception, UsageError for arguments that cannot be used and Failure for files, the module
// or the effect.
int runRender(const RenderArgs& a) {
    const auto started = Clock::now();

    // ---- everything about the call itself, before any work
    if (a.output.empty() && !a.stats)
        throw UsageError("no output: give -o FILE (or --stats to render without writing)");
    const FrameRange frames = a.frames.empty() ? FrameRange{0, 0} : parseFrames("--frames", a.frames);
    OutputPattern pattern;
    // Stays empty when no output was named. Later code uses it only to tell whether images are
    // written, since writeImage is given the path alone.
    std::optional<FileFormat> format;
    if (!a.output.empty()) {
        pattern = OutputPattern(a.output);
        // Without a number field every frame would get the same path and replace the one before
        // it.
        if (frames.count() > 1 && !pattern.hasFrameField())
            throw UsageError("--frames " + a.frames + " renders " + std::to_string(frames.count()) +
                             " frames: the output needs a frame number field, such as out.%04d.png");
        try {
            // The first frame's path stands for all of them. Asking now means an extension that
            // cannot be written is reported as a usage error before anything is rendered.
            format = formatForPath(pattern.forFrame(frames.first));
        } catch (const ImageError& e) {
            throw UsageError(e.what());
        }
    }
    const Downsample down = a.downsample.empty() ? Downsample{} : parseDownsample("--downsample", a.downsample);
    const RatioValue aspect = a.pixelAspect.empty() ? RatioValue{} : parseRatio("--pixel-aspect", a.pixelAspect);
    // hardware_concurrency may return 0 when the count is not known, and the thread count is
    // divided among the workers below.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = a.threads.empty()
                                 ? cores
                                 : static_cast<unsigned>(parseInteger("--threads", a.threads, 1, 1024));
    std::vector<Control> controls = {{"--from", "From", true, splitKeys("--from", a.from)},
                                     {"--to", "To", true, splitKeys("--to", a.to)},
                                     {"--reach", "Reach", false, splitKeys("--reach", a.reach)},
                                     {"--radius", "Radius", false, splitKeys("--radius", a.radius)}};
    // Syntax first, so that a typo is reported before the module is loaded.
    for (const Control& c : controls)
        for (const KeyedText& k : c.keys) {
            // The results are dropped because only the exception for bad text matters here. Slider
            // ranges have to wait for makeTrack, which needs the loaded module's definitions.
            if (c.point) (void)parsePoint(c.flag, k.value);
            else (void)parseNumber(c.flag, k.value);
        }
    std::optional<CardSize> cardSize;
    if (!a.size.empty()) {
        if (!a.input.empty()) throw UsageError("--size sets the size of the test card; it cannot be used with an input file");
        cardSize = parseSize("--size", a.size);
    }
    // Left empty when --depth is absent, which keeps the input's own depth. The option's check
    // admits just these three words, so no other text needs handling.
    std::optional<Depth> forcedDepth;
    if (a.depth == "8") forcedDepth = Depth::Bits8;
    else if (a.depth == "16") forcedDepth = Depth::Bits16;
    else if (a.depth == "float") forcedDepth = Depth::Float;

    // A trace that could not be written should fail before any work is done.
    std::optional<AtomicFile> traceFile;
    if (!a.trace.empty()) {
        try {
            // Created now but filled only after the last frame. If anything throws in between,
            // commit is never reached.
            traceFile.emplace(std::filesystem::path(a.trace));
        } catch (const ImageError& e) {
            throw Failure(e.what());
        }
    }

    setCodecThreads(threads);

    // ---- input
    const auto readStart = Clock::now();
    Image source;
    try {
        source = a.input.empty()
                     ? makeTestCard(forcedDepth.value_or(Depth::Bits8),
                                    cardSize ? cardSize->width : TestCardWidth,
                                    cardSize ? cardSize->height : TestCardHeight)
                     : readImage(a.input);
    } catch (const ImageError& e) {
        throw Failure(e.what());
    }
    // From here on source.depth() sets the depth of both the layer and the render, so the
    // conversion has to come before toHostImage.
    if (forcedDepth && source.depth() != *forcedDepth) source = convertDepth(source, *forcedDepth);
    const double readSeconds = secondsSince(readStart);

    // ---- hosts: one per frame in flight, sharing the cores
    const auto loadStart = Clock::now();
    const std::string modulePath = a.module.empty() ? defaultModulePath().string() : a.module;
    // There are never more workers than frames or threads, and the threads are shared out among
    // them. With 8 threads, 3 frames get 3 workers of 2 threads each, and 100 frames get 8 workers
    // of 1. The division needs a frame count of at least one.
    const size_t workers = static_cast<size_t>(std::min<int64_t>(frames.count(), threads));
    const unsigned threadsPerHost = std::max(1u, threads / static_cast<unsigned>(workers));
    std::vector<std::unique_ptr<simhost::Host>> hosts;
    for (size_t i = 0; i < workers; ++i) {
        simhost::HostOptions options;
        options.threads = threadsPerHost;
        try {
            hosts.push_back(simhost::Host::open(modulePath, options));
        } catch (const std::exception& e) {
            throw Failure(std::string("cannot load the effect module: ") + e.what());
        }
    }
    // Points are given in the file's pixel space; the layer starts at the image's origin.
    for (Control& c : controls) {
        if (c.keys.empty()) continue;
        // The first host answers for all of them, since each one opened the same module.
        const int32_t index = hosts.front()->paramIndex(c.paramName);
        if (index < 1) throw Failure(std::string("the effect defines no parameter named ") + c.paramName);
        if (c.point)
            for (KeyedText& k : c.keys) {
                // Moves the point from the file's pixel space to the layer's: with an image origin
                // of -50, a typed x of 100 lies 150 pixels into the layer. The result goes back
                // into the key as text, which makeTrack parses again.
                const PointValue p = parsePoint(c.flag, k.value);
                std::ostringstream shifted;
                // Seventeen significant digits are enough to tell any double from its neighbours,
                // so the step through text costs no precision.
                shifted.precision(17);
                shifted << (p.x - source.originX) << "," << (p.y - source.originY);
                k.value = shifted.str();
            }
        const simhost::ParamTrack track = makeTrack(*hosts.front(), c, index);
        // Every host gets the same track, so a frame does not depend on which worker renders it.
        for (auto& host : hosts) host->setParam(index, track);
    }
    const double loadSeconds = secondsSince(loadStart);

    // ---- render
    const simhost::Image layer = toHostImage(source);
    simhost::RenderSettings base;
    base.depth = toHostDepth(source.depth());
    base.smart = a.path == "smart";
    base.quality = a.quality == "high" ? 1 : 0;
    base.downsampleX = Ratio{1, static_cast<uint32_t>(down.x)};
    base.downsampleY = Ratio{1, static_cast<uint32_t>(down.y)};
    base.pixelAspect = Ratio{aspect.num, aspect.den};
    base.timeScale = TimeScale;
    base.timeStep = 1;
    // Frames count from 0, so a last frame of 23 needs a length of 24 for its time to lie inside.
    base.totalTime = static_cast<int32_t>(frames.last + 1);
    base.threads = threadsPerHost;
    // The layer at the downsample, and what the host asks a smart render for.
    const Rect layerRect{0, 0, ceilDiv(source.width(), down.x), ceilDiv(source.height(), down.y)};
    if (base.smart)
        base.request = Rect{layerRect.left - OutputReach / down.x, layerRect.top - OutputReach / down.y,
                            layerRect.right + OutputReach / down.x, layerRect.bottom + OutputReach / down.y};

    const bool showProgress = !a.quiet && Progress::stderrIsTerminal();
    Progress progress(frames.count(), workers, showProgress);
    // Sized in full beforehand, because workers hold references into it and a vector that grew
    // would move its elements.
    std::vector<FrameOutcome> outcomes(static_cast<size_t>(frames.count()));
    std::atomic<int64_t> nextFrame{frames.first};
    std::atomic<bool> stop{false};
    std::mutex errorMutex;
    std::exception_ptr firstError;
    const bool tracing = !a.trace.empty();

    // One worker's loop, run with a host and a progress slot of its own. It captures the locals of
    // runRender by reference, so every thread must be joined before this function is left.
    auto work = [&](size_t slot) {
        simhost::Host& host = *hosts[slot];
        ProgressUser user{&progress, slot};
        try {
            // The atomic increment hands each frame to exactly one worker, and a worker that
            // finishes early simply takes the next. stop is tested between frames, so a frame
            // already under way elsewhere runs to its end.
            for (int64_t frame = nextFrame++; frame <= frames.last && !stop; frame = nextFrame++) {
                FrameOutcome& out = outcomes[static_cast<size_t>(frame - frames.first)];
                out.frame = frame;
                simhost::RenderSettings settings = base;
                settings.currentTime = static_cast<int32_t>(frame);
                settings.progress = onProgress;
                settings.progressUser = &user;
                // A fresh log for each frame keeps its records apart from those of other frames
                // and workers.
                simhost::CallLog log;
                if (tracing) settings.log = &log;

                const auto renderStart = Clock::now();
                simhost::RenderResult result = host.render(layer, settings);
                out.renderSeconds = secondsSince(renderStart);
                if (tracing)
                    for (const simhost::CallRecord& r : log.records()) out.trace.push_back(traceLine(r, frame));
                if (result.code != 0)
                    throw Failure("the effect failed to render frame " + std::to_string(frame) +
                                  ": error " + describeCode(result.code));
                // A return code of 0 is not enough: the host also reports rules the effect broke
                // during the call, and such a frame is not written.
                if (!result.ok())
                    throw Failure("the effect broke the host's rules in frame " + std::to_string(frame) +
                                  ": " + result.describeProblems());

                Image image = fromHostImage(result.output);
                // Overlay and crop come before the origin is shifted, while the image still counts
                // from the layer's corner as layerRect does. After the shift, the crop would take
                // the wrong area for a source whose origin is not zero. Drawing first also means
                // that the crop trims the overlay.
                if (a.overlay) drawOverlay(image, host, settings);
                if (a.crop == "layer") image = cropTo(image, {layerRect.left, layerRect.top, layerRect.right, layerRect.bottom});
                // Back into the file's pixel space, scaled like the layer.
                image.originX += floorDiv(source.originX, down.x);
                // Rounding down keeps negative origins consistent: -5 at a downsample of 2 gives
                // -3, where plain division would give -2.
                image.originY += floorDiv(source.originY, down.y);
                // The near edges round down and the far edges up, so the scaled frame still covers
                // the whole original: -5 to 5 at a downsample of 2 becomes -3 to 3.
                image.frame = {floorDiv(source.frame.left, down.x), floorDiv(source.frame.top, down.y),
                               ceilDiv(source.frame.right, down.x), ceilDiv(source.frame.bottom, down.y)};
                if (a.stats) {
                    const auto digestStart = Clock::now();
                    // Taken after overlay and crop but before encoding, so it describes the pixels
                    // handed to writeImage and is there even when no file is written.
                    out.digest = pixelDigest(image);
                    out.digestSeconds = secondsSince(digestStart);
                }
                out.width = image.width();
                out.height = image.height();
                out.originX = image.originX;
                out.originY = image.originY;
                out.balanced = result.ok();
                if (format) {
                    const auto writeStart = Clock::now();
                    out.path = pattern.forFrame(frame);
                    try {
                        writeImage(out.path, image);
                    } catch (const ImageError& e) {
                        throw Failure(e.what());
                    }
                    out.writeSeconds = secondsSince(writeStart);
                }
                progress.frameDone(slot);
            }
        } catch (...) {
            // An exception that escaped a thread would end the program, so it is kept for the
            // calling thread to rethrow. Several workers may fail at once, hence the lock; the
            // first to take it decides which error is reported, which need not be that of the
            // lowest frame.
            stop = true;
            std::lock_guard lock(errorMutex);
            if (!firstError) firstError = std::current_exception();
        }
    };
    const auto framesStart = Clock::now();
    // A single worker runs on the calling thread, with no pool to start.
    if (workers == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (size_t i = 0; i < workers; ++i) pool.emplace_back(work, i);
        // Once all threads have joined, outcomes and firstError can be read without a lock.
        for (auto& t : pool) t.join();
    }
    const double framesSeconds = secondsSince(framesStart);
    progress.finish();
    // Progress is finished before this, on failure as well. A failed frame means no trace is
    // committed and no statistics are printed, but images that other frames have already written
    // stay in place.
    if (firstError) std::rethrow_exception(firstError);

    // ---- trace and statistics
    if (traceFile) {
        {
            // The inner scope closes the stream before commit. outcomes is in frame order, so the
            // lines are too, whichever worker rendered them.
            std::ofstream out(traceFile->tempPath(), std::ios::binary);
            for (const FrameOutcome& o : outcomes)
                for (const std::string& line : o.trace) out << line << '\n';
            // Flushing first brings buffered write errors into the test below; the destructor
            // would swallow them. The test also catches a file that failed to open.
            out.flush();
            if (!out) throw Failure("'" + a.trace + "': cannot be written");
        }
        try {
            traceFile->commit();
        } catch (const ImageError& e) {
            throw Failure(e.what());
        }
    }
    if (a.stats) {
        double renderSeconds = 0.0, writeSeconds = 0.0, digestSeconds = 0.0, megapixels = 0.0;
        bool balanced = true;
        std::vector<std::string> digests;
        for (const FrameOutcome& o : outcomes) {
            // These are sums over frames, not elapsed time: four workers that each render for one
            // second add up to 4, while framesSeconds stays near 1. The speed reported below
            // divides by this sum.
            renderSeconds += o.renderSeconds;
            writeSeconds += o.writeSeconds;
            digestSeconds += o.digestSeconds;
            // Counted from the output's size, so downsampling and cropping lower it. The cast
            // makes the product a double, which cannot overflow as a 32-bit one could.
            megapixels += double(o.width) * o.height / 1e6;
            balanced = balanced && o.balanced;
            digests.push_back(json::quote(o.digest));
        }
        // The size and origin reported are those of the first frame; a smart render's output can
        // differ from frame to frame.
        const FrameOutcome& first = outcomes.front();
        json::Object phases;
        phases.num("read", readSeconds).num("load", loadSeconds).num("render", renderSeconds)
            .num("digest", digestSeconds).num("write", writeSeconds).num("frames", framesSeconds).num("total", secondsSince(started));
        json::Object stats;
        stats.text("input", a.input.empty() ? "test card" : a.input)
            .raw("output", format ? json::quote(a.output) : "null")
            .text("module", modulePath)
            .integer("layerWidth", source.width()).integer("layerHeight", source.height())
            .integer("width", first.width).integer("height", first.height)
            .integer("originX", first.originX).integer("originY", first.originY)
            .text("depth", depthName(source.depth()))
            .text("quality", a.quality).text("path", a.path)
            .text("downsample", std::to_string(down.x) + "x" + std::to_string(down.y))
            .text("pixelAspect", std::to_string(aspect.num) + "/" + std::to_string(aspect.den))
            .integer("frames", frames.count())
            .integer("threads", threads)
            .raw("seconds", phases.str(0))
            .num("megapixelsPerSecond", renderSeconds > 0.0 ? megapixels / renderSeconds : 0.0)
            .flag("balanced", balanced);
        // A single frame gives one string, several give an array in frame order, so a reader of
        // the summary has to accept both.
        if (frames.count() == 1) stats.text("sha256", first.digest);
        else stats.raw("sha256", json::array(digests));
        std::cout << stats.str(0) << std::endl;
    }
    return 0;
}

} // namespace

CommandRun addRenderCommand(CLI::App& app) {
    // The options below keep references to these fields and fill them when the command line is
    // parsed, after this function has returned. Shared ownership with the returned callable keeps
    // the fields alive, so that callable must be kept through parsing and run afterwards.
    auto args = std::make_shared<RenderArgs>();
    CLI::App* sub = app.add_subcommand("render", "Render an image (or the built-in test card) through the effect");
    sub->footer(
        "Controls are in layer pixels at full resolution, (0,0) being the centre of the first\n"
        "pixel. Any control may be keyframed with FRAME:VALUE, given once per key, e.g.\n"
        "  --to 0:200,100 --to 24:300,100\n"
        "Examples:\n"
        "  vresk render -o card.png --from 320,240 --to 420,200 --radius 150\n"
        "  vresk render in.exr -o out.exr --reach 50 --quality high\n"
        "  vresk render in.png -o out.%04d.png --frames 0-23 --to 0:300,200 --to 23:400,200");
    sub->add_option("input", args->input, "Input image (PNG or OpenEXR); the test card when left out");
    sub->add_option("-o,--output", args->output,
                    "Output file, .png (straight alpha) or .exr (premultiplied float); %04d for frame numbers");
    // Repeated uses of a control's flag are gathered into one list, while each use takes a single
    // value. Without that limit, the input file in "--to 1,2 in.png" would be taken as another
    // key.
    auto control = [&](const char* name, std::vector<std::string>& into, const char* what) {
        sub->add_option(name, into, what)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false);
    };
    control("--from", args->from, "Point the drag starts at: X,Y (or FRAME:X,Y)");
    control("--to", args->to, "Point the drag goes toward: X,Y (or FRAME:X,Y)");
    control("--reach", args->reach, "How far toward --to the content moves, percent (or FRAME:P)");
    control("--radius", args->radius, "Distance over which the drag fades out, pixels (or FRAME:R)");
    sub->add_option("--quality", args->quality, "normal (one sample a pixel) or high (area samples)")
        ->check(CLI::IsMember({"normal", "high"}));
    sub->add_option("--path", args->path, "smart (pre-render, then render) or plain")
        ->check(CLI::IsMember({"smart", "plain"}));
    sub->add_option("--depth", args->depth, "8, 16 or float; default: that of the input (test card: 8)")
        ->check(CLI::IsMember({"8", "16", "float"}));
    sub->add_option("--downsample", args->downsample, "Proxy render at 1/N (or 1/N across, 1/M down: NxM)");
    sub->add_option("--pixel-aspect", args->pixelAspect, "Pixel width over height, N/D (default 1/1)");
    sub->add_option("--frames", args->frames, "Frames A-B (or one frame A); default 0");
    sub->add_option("--crop", args->crop, "layer: trim the output to the input's bounds")
        ->check(CLI::IsMember({"layer"}));
    sub->add_option("--size", args->size, "Size of the test card, WxH (default 640x480)");
    sub->add_option("--threads", args->threads, "Threads to render with (default: all cores)");
    sub->add_option("--module", args->module, "Effect module to load (default: the one beside vresk)");
    sub->add_option("--trace", args->trace, "Write every host call the effect makes to FILE, as JSON lines");
    sub->add_flag("--stats", args->stats, "Print a JSON summary: times, speed, balance, SHA-256 of the pixels");
    sub->add_flag("--overlay", args->overlay, "Draw From, To, the end point and the falloff outline on the output");
    sub->add_flag("-q,--quiet", args->quiet, "No progress bar");
    return [args] { return runRender(*args); };
}

} // namespace vresk
