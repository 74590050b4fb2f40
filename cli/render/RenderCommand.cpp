// vresk render: one frame or a sequence through the effect, from image files or
// the built-in test card, into image files. runRender reads as its steps:
// parse the call, prepare the input, load the hosts, render the frames (each
// read, rendered, placed on its canvas and written), report.
#include "common/Commands.h"
#include "common/Errors.h"
#include "common/HostImage.h"
#include "common/Supervise.h"
#include "common/Values.h"
#include "imageio/Image.h"
#include "imageio/ImageFile.h"
#include "imageio/Sha256.h"
#include "imageio/TestCard.h"
#include "render/FrameList.h"
#include "render/Outputs.h"
#include "render/Overlay.h"
#include "render/Progress.h"
#include "render/Signals.h"
#include "render/TraceFile.h"

#include <simhost/ChildProcess.h>
#include <simhost/Host.h>
#include <simhost/Json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace vresk {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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
    std::string canvas;
    std::string part;
    std::string layer;
    std::string type;
    std::string compression;
    std::string maxMemory;
    std::string size;
    std::string trace;
    std::string traceSamples = "all";
    std::string threads;
    double timeout = 300.0;
    bool quiet = false;
    bool stats = false;
    bool skipExisting = false;
    bool overlay = false;
};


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
    const char* paramName;
    bool point;
    std::vector<KeyedText> keys;
};

double fixedToDouble(KxFixed v) { return static_cast<double>(v) / 65536.0; }

std::string formatValue(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Builds the host's track for a control, checking values against what the
// effect declared at parameter setup.
simhost::ParamTrack makeTrack(const simhost::Host& host, const Control& c, int32_t index) {
    const ParamRecord& def = host.definitions().at(static_cast<size_t>(index - 1));
    std::vector<simhost::Keyframe> keys;
    for (const KeyedText& k : c.keys) {
        // The host's clock counts frames in 32 bits; beyond, two frames could meet.
        if (k.frame && *k.frame > std::numeric_limits<int32_t>::max())
            throw UsageError(std::string(c.flag) + " '" + std::to_string(*k.frame) + ":" + k.value +
                             "': frame " + std::to_string(*k.frame) + " is beyond the last frame, " +
                             std::to_string(std::numeric_limits<int32_t>::max()));
        simhost::Keyframe key;
        key.time = k.frame ? static_cast<double>(*k.frame) / TimeScale : 0.0;
        const std::string shown = k.frame ? std::to_string(*k.frame) + ":" + k.value : k.value;
        if (c.point) {
            if (def.paramType != ParamTypePoint)
                throw Failure(std::string("the effect's parameter ") + c.paramName + " is not a point");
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
            if (!(v >= lo && v <= hi))
                throw UsageError(std::string(c.flag) + " '" + shown + "': out of range; " + c.paramName +
                                 " accepts " + formatValue(lo) + " to " + formatValue(hi));
            key.x = v;
        }
        keys.push_back(key);
    }
    if (keys.size() == 1 && !c.keys.front().frame)
        return c.point ? simhost::ParamTrack::constant(keys[0].x, keys[0].y)
                       : simhost::ParamTrack::constant(keys[0].x);
    return simhost::ParamTrack::keyframed(std::move(keys));
}

struct FrameOutcome {
    int64_t frame = 0;
    double readSeconds = 0.0;
    std::string path;
    std::string digest;
    int32_t width = 0, height = 0;
    int32_t originX = 0, originY = 0;
    double renderSeconds = 0.0;
    double writeSeconds = 0.0;
    double digestSeconds = 0.0;
    bool balanced = true;
};

struct ProgressUser {
    Progress* progress;
    size_t slot;
};

void onProgress(void* user, int32_t value, int32_t start, int32_t end) {
    auto* u = static_cast<ProgressUser*>(user);
    note::progressing();
    if (end > start) u->progress->setFraction(u->slot, double(value - start) / double(end - start));
}

// ------------------------------------------------------------------ 1. the call

// What an output holds: the input's frame (its display window), the effect's
// whole result around the layer, or the layer's own bounds (--crop layer).
enum class Canvas { Input, Extended, Layer };

const char* canvasName(Canvas c) {
    switch (c) {
    case Canvas::Input: return "input";
    case Canvas::Extended: return "extended";
    case Canvas::Layer: return "layer";
    }
    return "?";
}

// Everything about the call, checked before any work is done.
struct RenderPlan {
    FrameRange frames;
    std::vector<int64_t> todo; // the frames to render: all, or with --skip-existing those not there
    std::string inputFile;                   // empty: the test card
    std::optional<FramePattern> inputFrames; // a sequence's name
    std::optional<FramePattern> output;
    std::string outputFormat;
    // With -o - (or -o FORMAT:-): the name whose extension picks the format
    // of what goes to standard output; empty for files.
    std::string standardOutput;
    Canvas canvas = Canvas::Extended;
    ReadOptions read;
    std::string type;
    std::string compression;
    std::optional<uint64_t> maxMemory;
    Downsample down;
    std::optional<RatioValue> aspect;
    unsigned threads = 1;
    size_t workers = 1; // frames in flight
    std::vector<Control> controls;
    std::optional<CardSize> cardSize;
    std::optional<Depth> forcedDepth;
    std::string modulePath;
    bool smart = true;
    int32_t quality = 0;
    bool overlay = false;
    bool traceSamples = true; // sampler calls in the trace

    bool hasInput() const { return !inputFile.empty(); }
    std::string inputFor(int64_t frame) const { return inputFrames ? inputFrames->forFrame(frame) : inputFile; }
};

void checkCompression(const RenderPlan& plan, const std::string& name) {
    static const std::vector<std::string> exr = {"none", "rle", "zips", "zip", "piz", "pxr24",
                                                 "b44", "b44a", "dwaa", "dwab"};
    static const std::vector<std::string> tiff = {"none", "lzw", "zip", "packbits"};
    const std::string base = name.substr(0, name.find(':'));
    const std::vector<std::string>* known = plan.outputFormat == "openexr" ? &exr
                                            : plan.outputFormat == "tiff"  ? &tiff
                                                                           : nullptr;
    if (!known)
        throw UsageError("--compression applies to EXR and TIFF output; '" + plan.output->text() + "' is " +
                         (plan.outputFormat.empty() ? "not written" : plan.outputFormat));
    std::string names;
    for (const std::string& k : *known) names += (names.empty() ? "" : ", ") + k;
    if (std::find(known->begin(), known->end(), base) == known->end())
        throw UsageError("--compression '" + name + "': not a compression of " + plan.outputFormat + " (" + names + ")");
}

// "-" is standard output, in the input file's format (PNG for standard input
// and the test card); "exr:-", "png:-", ... name the format.
std::optional<std::string> standardOutputExtension(const RenderArgs& a) {
    if (a.output == "-") {
        const std::string ext = a.input == "-" ? std::string() : std::filesystem::path(a.input).extension().string();
        return ext.size() > 1 ? ext.substr(1) : std::string("png");
    }
    const size_t colon = a.output.size() > 2 ? a.output.size() - 2 : std::string::npos;
    if (colon == std::string::npos || a.output.compare(colon, 2, ":-") != 0) return std::nullopt;
    const std::string format = a.output.substr(0, colon);
    if (!std::all_of(format.begin(), format.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
        return std::nullopt;
    return format;
}

void parseInputAndOutput(const RenderArgs& a, RenderPlan& plan) {
    if (a.output.empty() && !a.stats)
        throw UsageError("no output: give -o FILE (or --stats to render without writing)");
    plan.frames = a.frames.empty() ? FrameRange{0, 0, 1} : parseFrames("--frames", a.frames);
    if (a.input == "-") {
        plan.inputFile = "/dev/stdin";
    } else if (!a.input.empty()) {
        plan.inputFile = a.input;
        // A name that exists as it is names a file, even with %, # or @ in it.
        std::error_code ec;
        if (!std::filesystem::exists(a.input, ec)) {
            FramePattern pattern(a.input, "input");
            if (pattern.hasFrameField() && a.frames.empty())
                throw UsageError("input '" + a.input + "' has a frame number field: give the frames to read, --frames A-B");
            if (pattern.hasFrameField()) plan.inputFrames = pattern;
        }
    }
    if (const std::optional<std::string> ext = standardOutputExtension(a); ext) {
        if (plan.frames.count() > 1)
            throw UsageError("-o " + a.output + " writes one image to standard output; --frames " + a.frames +
                             " renders " + std::to_string(plan.frames.count()) + " frames");
        if (a.stats) throw UsageError("--stats prints to standard output, which -o " + a.output + " fills with the image");
        if (a.skipExisting) throw UsageError("--skip-existing leaves files that are there; standard output is not one");
        plan.standardOutput = "(standard output)." + *ext;
        plan.output = FramePattern("-", "output");
        try {
            plan.outputFormat = outputFormat(plan.standardOutput);
        } catch (const ImageError& e) {
            throw UsageError(e.what());
        }
    } else if (!a.output.empty()) {
        plan.output = FramePattern(a.output, "output");
        if (plan.frames.count() > 1 && !plan.output->hasFrameField())
            throw UsageError("--frames " + a.frames + " renders " + std::to_string(plan.frames.count()) +
                             " frames: the output needs a frame number field, such as out.%04d.png or out.####.png");
        try {
            plan.outputFormat = outputFormat(plan.output->forFrame(plan.frames.first));
        } catch (const ImageError& e) {
            throw UsageError(e.what());
        }
    }
    if (a.skipExisting && !plan.output) throw UsageError("--skip-existing needs an output: give -o FILE");
    plan.todo = framesToRender(plan.frames, plan.output ? &*plan.output : nullptr, a.skipExisting);
    if ((!a.part.empty() || !a.layer.empty()) && !plan.hasInput())
        throw UsageError("--part and --layer choose what is read from an input file; the test card has neither");
    plan.read = {a.part, a.layer};
}

void parseCanvasAndEncoding(const RenderArgs& a, RenderPlan& plan) {
    if (!a.canvas.empty() && !a.crop.empty())
        throw UsageError("--crop layer and --canvas both set the output's frame: give one");
    if (a.crop == "layer") plan.canvas = Canvas::Layer;
    else if (a.canvas == "input") plan.canvas = Canvas::Input;
    else if (a.canvas == "extended") plan.canvas = Canvas::Extended;
    else // Formats without a data window get the input's frame, as viewers show it.
        plan.canvas = plan.output && !formatHasDataWindow(plan.outputFormat) ? Canvas::Input : Canvas::Extended;
    if (!a.type.empty() && plan.outputFormat != "openexr")
        throw UsageError("--type sets the pixel type of EXR output" +
                         (plan.output ? "; '" + plan.output->text() + "' is " + plan.outputFormat : std::string()));
    plan.type = a.type;
    if (!a.compression.empty()) {
        if (!plan.output) throw UsageError("--compression needs an output file");
        checkCompression(plan, a.compression);
        plan.compression = a.compression;
    }
    if (!a.maxMemory.empty()) plan.maxMemory = parseByteSize("--max-memory", a.maxMemory);
}

void parseRenderSettings(const RenderArgs& a, RenderPlan& plan) {
    plan.down = a.downsample.empty() ? Downsample{} : parseDownsample("--downsample", a.downsample);
    if (!a.pixelAspect.empty()) plan.aspect = parseRatio("--pixel-aspect", a.pixelAspect);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    plan.threads = a.threads.empty() ? cores : static_cast<unsigned>(parseInteger("--threads", a.threads, 1, 1024));
    plan.workers = std::max<size_t>(1, std::min<size_t>(plan.todo.size(), plan.threads));
    plan.controls = {{"--from", "From", true, splitKeys("--from", a.from)},
                     {"--to", "To", true, splitKeys("--to", a.to)},
                     {"--reach", "Reach", false, splitKeys("--reach", a.reach)},
                     {"--radius", "Radius", false, splitKeys("--radius", a.radius)}};
    // Syntax first, so that a typo is reported before the module is loaded.
    for (const Control& c : plan.controls)
        for (const KeyedText& k : c.keys) {
            if (c.point) (void)parsePoint(c.flag, k.value);
            else (void)parseNumber(c.flag, k.value);
        }
    if (!a.size.empty()) {
        if (plan.hasInput()) throw UsageError("--size sets the size of the test card; it cannot be used with an input file");
        plan.cardSize = parseSize("--size", a.size);
    }
    if (a.depth == "8") plan.forcedDepth = Depth::Bits8;
    else if (a.depth == "16") plan.forcedDepth = Depth::Bits16;
    else if (a.depth == "float") plan.forcedDepth = Depth::Float;
    plan.modulePath = a.module.empty() ? defaultModulePath().string() : a.module;
    plan.smart = a.path == "smart";
    plan.quality = a.quality == "high" ? 1 : 0;
    plan.overlay = a.overlay;
    plan.traceSamples = a.traceSamples == "all";
}

RenderPlan parseRender(const RenderArgs& a) {
    RenderPlan plan;
    parseInputAndOutput(a, plan);
    parseCanvasAndEncoding(a, plan);
    parseRenderSettings(a, plan);
    return plan;
}

// The files the render reads: one, each frame's of a sequence, or none (the test card).
std::vector<std::string> inputNames(const RenderPlan& plan) {
    std::vector<std::string> names;
    if (!plan.hasInput()) return names;
    if (!plan.inputFrames) return {plan.inputFile};
    for (int64_t i = 0; i < plan.frames.count(); ++i) names.push_back(plan.inputFor(plan.frames.at(i)));
    return names;
}

// ------------------------------------------------------------------ canvas

Rect grown(const Rect& r, int32_t x, int32_t y) { return {r.left - x, r.top - y, r.right + x, r.bottom + y}; }
int64_t area(const Rect& r) { return int64_t(r.right - r.left) * int64_t(r.bottom - r.top); }

// Where a frame's layer lies and what is asked of the effect, at the downsample.
struct Geometry {
    Rect layer;                  // layer coordinates: (0, 0) is the layer's first pixel
    std::optional<Rect> request; // the smart render's request
    Bounds frame;                // the input's frame, in the file's pixel space
    std::optional<Bounds> crop;  // the output's bounds when they are fixed, file space
    int32_t originX = 0;         // the layer's first pixel in file space
    int32_t originY = 0;
    int64_t largestCanvas() const {
        if (crop) return int64_t(crop->width()) * crop->height();
        return area(request ? *request : layer);
    }
};

// The reach around `base`, less where the output would exceed the image limits:
// a 65536 x 1 input still renders, with less room around it.
Rect reachAround(const Rect& base, const Downsample& down) {
    const int64_t w = base.right - base.left, h = base.bottom - base.top;
    int64_t rx = std::clamp<int64_t>((MaxImageSide - w) / 2, 0, OutputReach / down.x);
    int64_t ry = std::clamp<int64_t>((MaxImageSide - h) / 2, 0, OutputReach / down.y);
    while ((w + 2 * rx) * (h + 2 * ry) > MaxImagePixels && (rx > 0 || ry > 0)) {
        rx /= 2;
        ry /= 2;
    }
    return grown(base, static_cast<int32_t>(rx), static_cast<int32_t>(ry));
}

Geometry frameGeometry(const RenderPlan& plan, int32_t width, int32_t height, int32_t originX, int32_t originY,
                       const Bounds& frame) {
    const Downsample& d = plan.down;
    Geometry g;
    g.layer = {0, 0, ceilDiv(width, d.x), ceilDiv(height, d.y)};
    g.originX = floorDiv(originX, d.x);
    g.originY = floorDiv(originY, d.y);
    g.frame = {floorDiv(frame.left, d.x), floorDiv(frame.top, d.y), ceilDiv(frame.right, d.x), ceilDiv(frame.bottom, d.y)};
    const Rect frameInLayer{g.frame.left - g.originX, g.frame.top - g.originY, g.frame.right - g.originX,
                            g.frame.bottom - g.originY};
    switch (plan.canvas) {
    case Canvas::Input:
        if (plan.smart) g.request = frameInLayer;
        g.crop = g.frame;
        break;
    case Canvas::Extended: // the drag carries only the layer's pixels
        if (plan.smart) g.request = reachAround(g.layer, d);
        break;
    case Canvas::Layer:
        if (plan.smart) g.request = reachAround(g.layer, d);
        g.crop = Bounds{g.originX, g.originY, g.originX + g.layer.right, g.originY + g.layer.bottom};
        break;
    }
    return g;
}

// ------------------------------------------------------------------ 2. the input

// A frame's input: the layer the host renders, where it lies in the file's
// pixel space, and what the file said about itself.
struct Source {
    simhost::Image layer;
    int32_t originX = 0;
    int32_t originY = 0;
    Bounds frame;
    Depth depth = Depth::Bits8;
    ImageInfo info;
};

std::shared_ptr<const Source> makeSource(Image image, ImageInfo info, const std::optional<Depth>& depth) {
    auto source = std::make_shared<Source>();
    if (depth && image.depth() != *depth) image = convertDepth(image, *depth);
    source->layer = toHostImage(image);
    source->originX = image.originX;
    source->originY = image.originY;
    source->frame = image.frame;
    source->depth = image.depth();
    source->info = std::move(info);
    return source;
}

// Decoded straight into the host's layer when no depth conversion is asked for.
std::shared_ptr<const Source> readSource(ImageReader& reader, const std::optional<Depth>& depth) {
    const ImageHeader& h = reader.header();
    if (depth && *depth != h.depth) return makeSource(reader.read(), h.info, depth);
    auto source = std::make_shared<Source>();
    source->layer = simhost::Image(h.width, h.height, toHostDepth(h.depth));
    if (h.height > 0) reader.readInto(source->layer.rowData(0), source->layer.rowBytes());
    source->originX = h.originX;
    source->originY = h.originY;
    source->frame = h.frame;
    source->depth = h.depth;
    source->info = h.info;
    return source;
}

std::string gigabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / double(uint64_t{1} << 30));
    return text;
}

// Half the machine's memory: room for the system and the rest of the work.
uint64_t defaultMemoryBudget() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0) return uint64_t(pages) * uint64_t(size) / 2;
#endif
    return uint64_t{8} << 30;
}

// What rendering from this header holds at most, frames in flight included:
// the decoded file, the image and the host's copy of it, the output at its
// largest canvas (the host's, the placed copy, the encoded copy), and the
// high-quality sampler's tables of the layer.
uint64_t memoryNeeded(const RenderPlan& plan, const ImageHeader& h) {
    const Depth depth = plan.forcedDepth.value_or(h.depth);
    const uint64_t px = depth == Depth::Bits8 ? 4 : depth == Depth::Bits16 ? 8 : 16;
    const uint64_t filePx = h.depth == Depth::Bits8 ? 4 : h.depth == Depth::Bits16 ? 8 : 16;
    const uint64_t layerPixels = uint64_t(h.width) * uint64_t(h.height);
    const Geometry g = frameGeometry(plan, h.width, h.height, h.originX, h.originY, h.frame);
    const uint64_t scaledPixels = uint64_t(area(g.layer));
    const uint64_t input = h.decodeBytes + layerPixels * (filePx + 2 * px);
    uint64_t frame = uint64_t(g.largestCanvas()) * px * 3;
    if (plan.down.x * plan.down.y > 1) frame += scaledPixels * px;
    if (plan.quality == 1) frame += scaledPixels * 4 * (depth == Depth::Float ? 8 : 4) * 17 / 16;
    return plan.inputFrames ? plan.workers * (input + frame) : input + plan.workers * frame;
}

// A display window far larger than the pixels cannot become an output canvas.
void checkCanvas(const RenderPlan& plan, const std::string& file, const ImageHeader& h) {
    const Geometry g = frameGeometry(plan, h.width, h.height, h.originX, h.originY, h.frame);
    const Rect canvas = g.crop ? Rect{g.crop->left, g.crop->top, g.crop->right, g.crop->bottom}
                               : g.request.value_or(g.layer);
    if (std::string why = checkImageSize(canvas.right - canvas.left, canvas.bottom - canvas.top); !why.empty())
        throw Failure("'" + file + "': its output canvas (--canvas " + canvasName(plan.canvas) + ") cannot be made: " + why);
}

void fitFramesInFlight(RenderPlan& plan, const ImageHeader& h) {
    const uint64_t budget = plan.maxMemory.value_or(defaultMemoryBudget());
    const size_t asked = plan.workers;
    while (plan.workers > 1 && memoryNeeded(plan, h) > budget) --plan.workers;
    if (plan.workers < asked)
        std::fprintf(stderr, "vresk: %zu %s in flight instead of %zu, to stay within the memory budget of %s\n",
                     plan.workers, plan.workers == 1 ? "frame" : "frames", asked, gigabytes(budget).c_str());
}

void checkMemoryBudget(const RenderPlan& plan, const std::string& file, const ImageHeader& h) {
    const uint64_t budget = plan.maxMemory.value_or(defaultMemoryBudget());
    const uint64_t needed = memoryNeeded(plan, h);
    if (needed <= budget) return;
    throw Failure("'" + file + "': rendering it needs about " + gigabytes(needed) + " (" + std::to_string(h.width) +
                  " x " + std::to_string(h.height) + " pixels, " + std::to_string(plan.workers) +
                  (plan.workers == 1 ? " frame" : " frames") + " in flight), more than the memory budget of " +
                  gigabytes(budget) + (plan.maxMemory ? "" : " (half of this machine's memory)") +
                  "; --max-memory sets the budget");
}

// The input of every frame: the card or one file, read once and shared, or a
// sequence read frame by frame. Sizes and memory are checked on each header
// before its pixels are decoded.
class Input {
public:
    // Fewer frames go in flight when all of them would not fit the budget.
    explicit Input(RenderPlan& plan) : plan_(plan) {
        if (!plan.hasInput()) {
            const CardSize size = plan.cardSize.value_or(CardSize{TestCardWidth, TestCardHeight});
            // Drawn straight into the host's layer, as files are decoded into it.
            if (std::string why = checkImageSize(size.width, size.height); !why.empty())
                throw std::length_error(why);
            auto source = std::make_shared<Source>();
            source->depth = plan.forcedDepth.value_or(Depth::Bits8);
            source->layer = simhost::Image(size.width, size.height, toHostDepth(source->depth));
            drawTestCard(source->depth, size.width, size.height, source->layer.rowData(0),
                         size_t(source->layer.rowBytes()));
            source->frame = {0, 0, size.width, size.height};
            first_.width = size.width;
            first_.height = size.height;
            first_.frame = source->frame;
            first_.depth = source->depth;
            shared_ = std::move(source);
            return;
        }
        if (plan.inputFrames) checkEveryFrameExists();
        ImageReader reader = open(plan.frames.first, &plan);
        first_ = reader.header();
        if (!plan.inputFrames) shared_ = readSource(reader, plan.forcedDepth);
    }

    const ImageHeader& first() const { return first_; }
    const std::string& name() const { return plan_.inputFile; }

    std::shared_ptr<const Source> forFrame(int64_t frame) const {
        if (shared_) return shared_;
        ImageReader reader = open(frame, nullptr);
        return readSource(reader, plan_.forcedDepth);
    }

private:
    ImageReader open(int64_t frame, RenderPlan* fit) const {
        const std::string file = plan_.inputFor(frame);
        try {
            ImageReader reader(file, plan_.read);
            checkCanvas(plan_, file, reader.header());
            if (fit) fitFramesInFlight(*fit, reader.header());
            checkMemoryBudget(plan_, file, reader.header());
            return reader;
        } catch (const ImageError& e) {
            throw Failure(e.what());
        }
    }

    // A sequence with a hole fails before any frame is rendered.
    void checkEveryFrameExists() const {
        std::vector<std::string> missing;
        int64_t count = 0;
        for (int64_t i = 0; i < plan_.frames.count(); ++i) {
            const int64_t frame = plan_.frames.at(i);
            std::error_code ec;
            if (std::filesystem::exists(plan_.inputFor(frame), ec)) continue;
            if (++count <= 3) missing.push_back("'" + plan_.inputFor(frame) + "' (frame " + std::to_string(frame) + ")");
        }
        if (count == 0) return;
        std::string list;
        for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
        throw Failure("input '" + plan_.inputFile + "': " + std::to_string(count) + " of " +
                      std::to_string(plan_.frames.count()) + " frames are missing: " + list +
                      (count > 3 ? " and " + std::to_string(count - 3) + " more" : ""));
    }

    const RenderPlan& plan_;
    std::shared_ptr<const Source> shared_;
    ImageHeader first_;
};

// The pixel aspect of the render: the flag, else the file's own.
RatioValue renderAspect(const RenderPlan& plan, const ImageHeader& first) {
    if (plan.aspect) return *plan.aspect;
    const double v = first.info.pixelAspect;
    for (uint32_t den = 1; den <= 1000; ++den) {
        const double num = std::round(v * den);
        if (num >= 1.0 && num <= 1000000.0 && std::fabs(num / den - v) <= 1e-6 * v)
            return {static_cast<int32_t>(num), den};
    }
    return {static_cast<int32_t>(std::lround(std::clamp(v, 1e-3, 1e3) * 1000.0)), 1000};
}

// ------------------------------------------------------------------ 3. the hosts

// One host per frame in flight, sharing the cores, each with every control set.
class Hosts {
public:
    Hosts(const RenderPlan& plan, const ImageHeader& first) : plan_(plan) {
        const unsigned threadsPerHost = std::max(1u, plan.threads / static_cast<unsigned>(plan.workers));
        for (size_t i = 0; i < plan.workers; ++i) {
            simhost::HostOptions options;
            options.threads = threadsPerHost;
            try {
                hosts_.push_back(simhost::Host::open(plan.modulePath, options));
            } catch (const std::exception& e) {
                throw Failure(std::string("cannot load the effect module: ") + e.what());
            }
        }
        for (const Control& c : plan.controls) {
            if (c.keys.empty()) {
                indices_.push_back(0);
                continue;
            }
            const int32_t index = hosts_.front()->paramIndex(c.paramName);
            if (index < 1) throw Failure(std::string("the effect defines no parameter named ") + c.paramName);
            indices_.push_back(index);
        }
        // Values are checked here, before any frame is rendered.
        placedAt_.assign(hosts_.size(), {});
        for (size_t slot = 0; slot < hosts_.size(); ++slot) place(slot, first.originX, first.originY);
    }

    simhost::Host& at(size_t slot) { return *hosts_[slot]; }

    // Points are given in the file's pixel space; the layer starts at the image's
    // origin, which may change from frame to frame of a sequence.
    void place(size_t slot, int32_t originX, int32_t originY) {
        const std::pair<int32_t, int32_t> origin{originX, originY};
        if (placedAt_[slot] == origin) return;
        for (size_t i = 0; i < plan_.controls.size(); ++i) {
            Control c = plan_.controls[i];
            if (c.keys.empty()) continue;
            if (c.point)
                for (KeyedText& k : c.keys) {
                    const PointValue p = parsePoint(c.flag, k.value);
                    std::ostringstream shifted;
                    shifted.precision(17);
                    shifted << (p.x - originX) << "," << (p.y - originY);
                    k.value = shifted.str();
                }
            hosts_[slot]->setParam(indices_[i], makeTrack(*hosts_[slot], c, indices_[i]));
        }
        placedAt_[slot] = origin;
    }

private:
    const RenderPlan& plan_;
    std::vector<std::unique_ptr<simhost::Host>> hosts_;
    std::vector<int32_t> indices_;
    std::vector<std::optional<std::pair<int32_t, int32_t>>> placedAt_;
};

// ------------------------------------------------------------------ 4. the frames

struct FramesRun {
    std::vector<FrameOutcome> outcomes;
    double seconds = 0.0;
};

class FrameRenderer {
public:
    // `trace`, when given, receives each frame's call log as the frame renders.
    FrameRenderer(const RenderPlan& plan, const Input& input, Hosts& hosts, RatioValue aspect, TraceFile* trace)
        : plan_(plan), input_(input), hosts_(hosts), aspect_(aspect), trace_(trace) {}

    FrameOutcome render(size_t slot, int64_t frame, Progress& progress) {
        FrameOutcome out;
        out.frame = frame;
        const auto readStart = Clock::now();
        const std::shared_ptr<const Source> source = input_.forFrame(frame);
        out.readSeconds = secondsSince(readStart);
        const Source& s = *source;
        const Geometry g = frameGeometry(plan_, s.layer.width(), s.layer.height(), s.originX, s.originY, s.frame);
        hosts_.place(slot, s.originX, s.originY);

        ProgressUser user{&progress, slot};
        simhost::RenderSettings settings = baseSettings(g, s.depth);
        settings.currentTime = static_cast<int32_t>(frame);
        settings.progress = onProgress;
        settings.progressUser = &user;
        // The supervisor counts the module's time from here and removes this
        // frame's temporary file should the child end before its "done".
        simhost::childNote(note::frameStarts(frame));
        simhost::CallLog log;
        if (trace_) {
            log.setRecordSamplers(plan_.traceSamples);
            log.streamTo(trace_, frame);
            settings.log = &log;
        }
        const auto renderStart = Clock::now();
        simhost::RenderResult result = hosts_.at(slot).render(source->layer, settings);
        out.renderSeconds = secondsSince(renderStart);
        simhost::childNote(note::frameRendered(frame));
        if (trace_) {
            log.flush();
            trace_->check();
        }
        checkResult(result, frame);

        const Image placed = trimmed(onCanvas(result.output, g, slot, settings), g, s.info);
        describe(placed, out);
        if (plan_.output) write(placed, source->info, frame, out);
        simhost::childNote(note::frameDone(frame));
        return out;
    }

private:
    simhost::RenderSettings baseSettings(const Geometry& g, Depth depth) const {
        simhost::RenderSettings s;
        s.depth = toHostDepth(depth);
        s.smart = plan_.smart;
        s.quality = plan_.quality;
        s.downsampleX = Ratio{1, static_cast<uint32_t>(plan_.down.x)};
        s.downsampleY = Ratio{1, static_cast<uint32_t>(plan_.down.y)};
        s.pixelAspect = Ratio{aspect_.num, aspect_.den};
        s.timeScale = TimeScale;
        s.timeStep = 1;
        s.totalTime = static_cast<int32_t>(std::max<int64_t>(plan_.frames.last + 1, 1));
        s.threads = std::max(1u, plan_.threads / static_cast<unsigned>(plan_.workers));
        s.request = g.request;
        return s;
    }

    static void checkResult(const simhost::RenderResult& result, int64_t frame) {
        if (result.code != 0)
            throw Failure("the effect failed to render frame " + std::to_string(frame) + ": error " +
                          describeCode(result.code));
        if (!result.ok())
            throw Failure("the effect broke the host's rules in frame " + std::to_string(frame) + ": " +
                          result.describeProblems());
    }

    // The host's output in the file's pixel space, on the canvas asked for.
    // One copy out of the host's rows, cut to the canvas when it is fixed.
    Image onCanvas(const simhost::Image& output, const Geometry& g, size_t slot,
                   const simhost::RenderSettings& settings) const {
        const int32_t left = output.originX() + g.originX, top = output.originY() + g.originY;
        const Bounds src{left, top, left + output.width(), top + output.height()};
        const Bounds dst = g.crop.value_or(src);
        Image image(fromHostDepth(output.depth()), dst.width(), dst.height());
        image.originX = dst.left;
        image.originY = dst.top;
        image.frame = g.frame;
        const int32_t x0 = std::max(src.left, dst.left), x1 = std::min(src.right, dst.right);
        const int32_t y0 = std::max(src.top, dst.top), y1 = std::min(src.bottom, dst.bottom);
        const size_t px = image.pixelSize();
        for (int32_t y = y0; y < y1 && x0 < x1; ++y)
            std::memcpy(static_cast<unsigned char*>(image.bytes()) + size_t(y - dst.top) * image.rowBytes() +
                            size_t(x0 - dst.left) * px,
                        static_cast<const unsigned char*>(output.rowData(y - src.top)) + size_t(x0 - src.left) * px,
                        size_t(x1 - x0) * px);
        if (plan_.overlay) {
            // The overlay is drawn in the layer's pixels: the image moves there and back.
            image.originX -= g.originX;
            image.originY -= g.originY;
            drawOverlay(image, hosts_.at(slot), settings);
            image.originX += g.originX;
            image.originY += g.originY;
        }
        return image;
    }

    // An extended canvas written to a file holds the layer and what the
    // render made beside it, no more: a drag that moves nothing gives the
    // input's window to the pixel. An EXR grows by whole blocks of its
    // compression, so that pixels the drag left alone are compressed again in
    // the blocks they came from.
    Image trimmed(Image image, const Geometry& g, const ImageInfo& info) const {
        if (!plan_.output || plan_.canvas != Canvas::Extended) return image;
        const Bounds layer{g.originX, g.originY, g.originX + g.layer.right, g.originY + g.layer.bottom};
        BlockSize block;
        if (plan_.outputFormat == "openexr") {
            const bool exrInput = info.format == "openexr";
            const std::string compression = !plan_.compression.empty() ? plan_.compression
                                            : exrInput                 ? info.compression
                                                                       : "zip"; // the library's default
            block = exrInput ? exrBlockSize(compression, info.tileWidth, info.tileHeight)
                             : exrBlockSize(compression, 0, 0);
        }
        const Bounds keep = contentBounds(image, layer, block.x, block.y);
        return keep == image.bounds() ? image : cropTo(image, keep);
    }

    void describe(const Image& image, FrameOutcome& out) const {
        if (statsWanted) {
            const auto digestStart = Clock::now();
            out.digest = pixelDigest(image);
            out.digestSeconds = secondsSince(digestStart);
        }
        out.width = image.width();
        out.height = image.height();
        out.originX = image.originX;
        out.originY = image.originY;
    }

    void write(const Image& image, const ImageInfo& info, int64_t frame, FrameOutcome& out) const {
        const auto writeStart = Clock::now();
        out.path = plan_.output->forFrame(frame);
        WriteOptions options;
        options.source = &info;
        options.type = plan_.type;
        options.compression = plan_.compression;
        options.pixelAspect = double(aspect_.num) / double(aspect_.den);
        std::vector<std::string> warnings;
        options.warnings = &warnings;
        try {
            if (plan_.standardOutput.empty()) writeImage(out.path, image, options);
            else toStandardOutput(encodeImage(plan_.standardOutput, image, options));
        } catch (const ImageError& e) {
            throw Failure(e.what());
        }
        out.writeSeconds = secondsSince(writeStart);
        warnOnce(warnings);
    }

    // Encoded whole first, so that a failure sends nothing.
    static void toStandardOutput(const std::string& bytes) {
        const bool sent = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
        if (!sent || std::fflush(stdout) != 0)
            throw Failure(std::string("standard output: cannot be written: ") + std::strerror(errno));
    }

    // A sequence says what its frames could not keep once, not once a frame:
    // the frame's own file name is left out of the sentence.
    void warnOnce(const std::vector<std::string>& warnings) const {
        if (warnings.empty()) return;
        std::lock_guard lock(warnedMutex_);
        for (const std::string& w : warnings) {
            const size_t named = w.rfind('\'', 0) == 0 ? w.find("': ") : std::string::npos;
            const std::string what = named == std::string::npos ? w : w.substr(named + 3);
            if (!warned_.insert(what).second) continue;
            if (plan_.output->hasFrameField() && named != std::string::npos)
                std::fprintf(stderr, "vresk: warning: '%s': %s\n", plan_.output->text().c_str(), what.c_str());
            else
                std::fprintf(stderr, "vresk: warning: %s\n", w.c_str());
        }
    }

    mutable std::mutex warnedMutex_;
    mutable std::set<std::string> warned_;

    const RenderPlan& plan_;
    const Input& input_;
    Hosts& hosts_;
    const RatioValue aspect_;
    TraceFile* const trace_;

public:
    bool statsWanted = false;
};

// Frames go to the hosts in order, one worker thread per host; the first
// failure stops the others after the frame they are on. SIGINT and SIGTERM
// (a farm's cancel) end the process at once (exitCleanlyOnInterrupt): frames
// written stay, those in flight leave no file.
FramesRun renderFrames(const RenderPlan& plan, FrameRenderer& renderer, bool showProgress, bool logFrames) {
    FramesRun run;
    const size_t count = plan.todo.size();
    run.outcomes.resize(count);
    Progress progress(static_cast<int64_t>(count), plan.workers, showProgress);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex errorMutex;
    std::exception_ptr firstError;
    auto work = [&](size_t slot) {
        try {
            for (size_t i = next++; i < count && !stop; i = next++) {
                const auto frameStart = Clock::now();
                FrameOutcome& out = run.outcomes[i] = renderer.render(slot, plan.todo[i], progress);
                progress.frameDone(slot);
                if (logFrames) progress.note(frameDoneLine(out.frame, out.path, secondsSince(frameStart)));
            }
        } catch (...) {
            stop = true;
            std::lock_guard lock(errorMutex);
            if (!firstError) firstError = std::current_exception();
        }
    };
    const auto start = Clock::now();
    if (plan.workers == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (size_t i = 0; i < plan.workers; ++i) pool.emplace_back(work, i);
        for (auto& t : pool) t.join();
    }
    run.seconds = secondsSince(start);
    progress.finish();
    if (firstError) std::rethrow_exception(firstError);
    return run;
}

// ------------------------------------------------------------------ 5. the report

void printWarnings(const ImageHeader& first) {
    for (const std::string& w : first.info.warnings) std::fprintf(stderr, "vresk: warning: %s\n", w.c_str());
}

struct Timings {
    double read = 0.0;
    double load = 0.0;
    Clock::time_point started;
};

void printStats(const RenderArgs& a, const RenderPlan& plan, const Input& input, RatioValue aspect,
                const FramesRun& run, const Timings& t) {
    namespace json = simhost::json;
    double readSeconds = t.read, renderSeconds = 0.0, writeSeconds = 0.0, digestSeconds = 0.0, megapixels = 0.0;
    bool balanced = true;
    json::Value digests = json::Value::array();
    for (const FrameOutcome& o : run.outcomes) {
        if (plan.inputFrames) readSeconds += o.readSeconds;
        renderSeconds += o.renderSeconds;
        writeSeconds += o.writeSeconds;
        digestSeconds += o.digestSeconds;
        megapixels += double(o.width) * o.height / 1e6;
        balanced = balanced && o.balanced;
        digests.push_back(o.digest);
    }
    const FrameOutcome& first = run.outcomes.front();
    const ImageHeader& layer = input.first();
    const json::Value phases{{"read", readSeconds},     {"load", t.load},        {"render", renderSeconds},
                             {"digest", digestSeconds}, {"write", writeSeconds}, {"frames", run.seconds},
                             {"total", secondsSince(t.started)}};
    json::Value stats{{"input", a.input.empty() ? "test card" : a.input},
                      {"output", plan.output ? json::Value(a.output) : json::Value(nullptr)},
                      {"module", plan.modulePath},
                      {"layerWidth", layer.width},
                      {"layerHeight", layer.height},
                      {"width", first.width},
                      {"height", first.height},
                      {"originX", first.originX},
                      {"originY", first.originY},
                      {"canvas", canvasName(plan.canvas)},
                      {"depth", depthName(plan.forcedDepth.value_or(layer.depth))},
                      {"quality", a.quality},
                      {"path", a.path},
                      {"downsample", std::to_string(plan.down.x) + "x" + std::to_string(plan.down.y)},
                      {"pixelAspect", std::to_string(aspect.num) + "/" + std::to_string(aspect.den)},
                      {"frames", run.outcomes.size()},
                      {"threads", plan.threads},
                      {"seconds", phases},
                      {"megapixelsPerSecond", renderSeconds > 0.0 ? megapixels / renderSeconds : 0.0},
                      {"balanced", balanced}};
    if (run.outcomes.size() == 1) stats["sha256"] = first.digest;
    else stats["sha256"] = digests;
    std::cout << json::text(stats, 2) << std::endl;
}

int renderSteps(const RenderArgs& a) {
    Timings t;
    t.started = Clock::now();
    RenderPlan plan = parseRender(a);
    // Files that must not be written are refused before any work is done, and a
    // trace that could not be written fails now too.
    const bool files = plan.output && plan.standardOutput.empty();
    prepareOutputs(inputNames(plan), a.trace, files ? &*plan.output : nullptr, framesOf(plan.frames),
                   plan.todo);
    if (plan.todo.empty()) return 0; // every frame is there
    std::optional<TraceFile> traceFile;
    if (!a.trace.empty()) traceFile.emplace(a.trace);
    // The first file is read alone, with every thread; then each frame in
    // flight decodes and encodes with its share, beside the others' renders.
    setCodecThreads(plan.threads);
    const auto readStart = Clock::now();
    const Input input(plan); // may lower plan.workers
    t.read = secondsSince(readStart);
    setCodecThreads(std::max(1u, plan.threads / static_cast<unsigned>(plan.workers)));
    printWarnings(input.first());
    const RatioValue aspect = renderAspect(plan, input.first());

    const auto loadStart = Clock::now();
    // The supervisor's time limit counts while the module loads.
    simhost::childNote(note::loading());
    Hosts hosts(plan, input.first());
    simhost::childNote(note::loaded());
    t.load = secondsSince(loadStart);

    FrameRenderer renderer(plan, input, hosts, aspect, traceFile ? &*traceFile : nullptr);
    renderer.statsWanted = a.stats;
    const FramesRun run = renderFrames(plan, renderer, !a.quiet && Progress::stderrIsTerminal(), !a.quiet);
    if (files) {
        const std::vector<int64_t> missing = missingFrames(*plan.output, framesOf(plan.frames));
        if (!missing.empty())
            throw Failure("frames " + describeFrames(missing) + " are missing after the render");
    }

    if (traceFile) traceFile->commit();
    if (a.stats) printStats(a, plan, input, aspect, run, t);
    return 0;
}

int runRender(const RenderArgs& a) {
    // Before any thread starts: every thread leaves the signals to one.
    exitCleanlyOnInterrupt();
    try {
        return renderSteps(a);
    } catch (const std::bad_alloc&) {
        // Every file in flight was a temporary one, removed on the way out.
        throw Failure("out of memory: nothing was written for the frames in flight "
                      "(--max-memory sets the budget checked before reading)");
    }
}

} // namespace

CommandRun addRenderCommand(CLI::App& app) {
    auto args = std::make_shared<RenderArgs>();
    CLI::App* sub = app.add_subcommand("render", "Render an image (or the built-in test card) through the effect");
    sub->footer(
        "Controls are in layer pixels at full resolution, (0,0) being the centre of the first\n"
        "pixel. Any control may be keyframed with FRAME:VALUE, given once per key, e.g.\n"
        "  --to 0:200,100 --to 24:300,100\n"
        "Files are read and written through OpenImageIO: any format it reads is an input, the\n"
        "output's extension picks its format (.exr, .png, .tif, .jpg, ...). The output keeps the\n"
        "input's metadata and pixel aspect and, in its own format, its channels (RGB, grey),\n"
        "bits, tiles, compression and its level, JPEG subsampling and CMYK, where the result\n"
        "allows; a warning names what it cannot keep. A turned or mirrored photo (EXIF/TIFF\n"
        "orientation) is put upright when read: controls are in the pixels as it is shown, and\n"
        "the output is written upright, orientation 1. '-' is standard input or output (-o -\n"
        "writes the input's format, PNG for the test card; -o exr:- names one). Images are at\n"
        "most 65536 pixels a side and 134217728 (2^27) pixels in all, input and output, whatever\n"
        "--max-memory allows.\n"
        "Canvas: by default an EXR output keeps the input's display window and its data window,\n"
        "grown (by whole compression blocks) only to hold what the drag carries beyond it\n"
        "(--canvas extended); every other format is cut to the input's frame (--canvas input).\n"
        "Without -o, --stats describes the whole extended result.\n"
        "Sequences: a frame number field in a name, %04d, #### or @@@@ (one digit per # or @),\n"
        "with --frames A-B, A-BxN (every Nth) or negative frames such as -10--1.\n"
        "Examples:\n"
        "  vresk render -o card.png --from 320,240 --to 420,200 --radius 150\n"
        "  vresk render in.exr -o out.exr --reach 50 --quality high\n"
        "  vresk render plate.####.exr -o out.####.exr --frames 1001-1100 --to 1001:900,500 --to 1100:960,500\n"
        "  vresk render in.png -o out.%04d.png --frames 0-23 --to 0:300,200 --to 23:400,200\n"
        "Rendering runs the module's code, as any host does: load only modules you trust.\n"
        "Ctrl-C (or SIGTERM) stops the render: finished frames stay, unfinished ones leave no file.");
    sub->add_option("input", args->input,
                    "Input image, any format OpenImageIO reads, a sequence (plate.%04d.exr) or - for standard input; "
                    "the test card when left out");
    sub->add_option("-o,--output", args->output,
                    "Output file by extension (.exr, .png, .tif, .jpg, ...); %04d, #### or @ for frame numbers "
                    "(in the file name); - for standard output");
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
    sub->add_option("--depth", args->depth,
                    "8, 16 or float; default: that of the input (8-bit files 8, 16-bit 16, others float; test card: 8)")
        ->check(CLI::IsMember({"8", "16", "float"}));
    sub->add_option("--downsample", args->downsample, "Proxy render at 1/N (or 1/N across, 1/M down: NxM)");
    sub->add_option("--pixel-aspect", args->pixelAspect,
                    "Pixel width over height, N/D (default: the input's, else 1/1); written to the output");
    sub->add_option("--frames", args->frames, "Frames A-B, A-BxN (every Nth) or one frame A; negative allowed; default 0");
    sub->add_option("--canvas", args->canvas,
                    "input: the input's frame; extended: all the drag carries beyond it (default: extended for EXR, input otherwise)")
        ->check(CLI::IsMember({"input", "extended"}));
    sub->add_option("--crop", args->crop, "layer: trim the output to the input's pixel bounds (data window)")
        ->check(CLI::IsMember({"layer"}));
    sub->add_option("--part", args->part, "Part of a multi-part file to warp, by number from 0 or name (default: the first with colour)");
    sub->add_option("--layer", args->layer, "Channel layer to warp, such as diffuse for diffuse.R (default: the first with colour)");
    sub->add_option("--type", args->type, "Pixel type of EXR output: half or float (default: the input's; float for other inputs)")
        ->check(CLI::IsMember({"half", "float"}));
    sub->add_option("--compression", args->compression,
                    "Compression of EXR (zip, piz, dwaa, ...; dwaa:45 sets the level) or TIFF output (default: the input's)");
    sub->add_option("--max-memory", args->maxMemory,
                    "Refuse inputs whose render would need more memory than this, such as 8G (default: half the machine's)");
    sub->add_option("--size", args->size, "Size of the test card, WxH (default 640x480)");
    sub->add_option("--threads", args->threads, "Threads to render with (default: all cores)");
    sub->add_option("--module", args->module, "Effect module to load (default: the one beside vresk)");
    sub->add_option("--trace", args->trace,
                    "Write every host call the effect makes to FILE, as JSON lines, as the frames render "
                    "(lines in the order calls return; seq: the order they began)");
    sub->add_option("--trace-samples", args->traceSamples,
                    "all: trace every sampler call too (the default); none: leave them out")
        ->check(CLI::IsMember({"all", "none"}));
    sub->add_option("--timeout", args->timeout,
                    "Stop the render when the module has gone SECONDS without progress "
                    "(0: no limit; not enforced on Windows)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    sub->add_flag("--skip-existing", args->skipExisting,
                  "Leave frames whose output file is already there (a present file is whole)");
    sub->add_flag("--stats", args->stats, "Print a JSON summary: times, speed, balance, SHA-256 of the pixels");
    sub->add_flag("--overlay", args->overlay, "Draw From, To, the end point and the falloff outline on the output");
    sub->add_flag("-q,--quiet", args->quiet, "No progress bar");
    return [args] {
        return runSupervisedRender([args] { return runRender(*args); },
                                   {args->timeout, args->output, args->trace});
    };
}

} // namespace vresk
