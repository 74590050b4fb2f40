/*
 * Turns the flags' text into a RenderPlan and throws a UsageError at the first flag or combination
 * that cannot stand. Three steps fill the same plan, and their order matters: the first settles
 * the frames, the input, the output format and the frames to do, the second needs that format to
 * choose the canvas and check the encoding, and the third needs the frames to do for the number of
 * workers. inputNames() later expands a finished plan into the files it reads.
 */
#include "render/Plan.h"

#include "common/ModulePath.h"
#include "common/Errors.h"
#include "render/Args.h"
#include "render/FrameList.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <thread>

namespace vresk::render {

const char* canvasName(Canvas c) {
    switch (c) {
    case Canvas::Input: return "input";
    case Canvas::Extended: return "extended";
    case Canvas::Layer: return "layer";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

namespace {

// The output's format by its name: a name no writer takes is a mistake in the
// call (exit code 2), not a failed write.
std::string formatAsked(const std::string& name) {
    try {
        return outputFormat(name);
    } catch (const ImageError& e) {
        throw UsageError(e.what());
    }
}

// Takes NAME or NAME:LEVEL and checks the name against the output format's list before the level.
// "dwaa:45" splits into "dwaa" and "45"; "lzw:3" on a TIFF passes the list but is refused because
// lzw takes no level. plan.output must be set, since the first message reads it; the caller tests
// that.
void checkCompression(const RenderPlan& plan, const std::string& name) {
    static const std::vector<std::string> exr = {"none", "rle", "zips", "zip", "piz", "pxr24",
                                                 "b44", "b44a", "dwaa", "dwab"};
    static const std::vector<std::string> tiff = {"none", "lzw", "zip", "packbits"};
    // Without a colon, find() returns npos and the whole name is the base.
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
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return;
    const std::string level = name.substr(colon + 1);
    // The levels the formats define: zlib's 1 to 9, DWA's quality above 0.
    if (base == "zip" || base == "zips") {
        (void)parseInteger("--compression '" + name + "': the level", level, 1, 9);
    } else if (base == "dwaa" || base == "dwab") {
        const double v = parseNumber("--compression '" + name + "': the level", level);
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(v > 0.0 && v <= 100000.0))
            throw UsageError("--compression '" + name + "': the level must be above 0 and at most 100000");
    } else {
        throw UsageError("--compression '" + name + "': " + base + " takes no level");
    }
}

// "-" is standard output, in the input file's format (PNG for standard input
// and the test card); "exr:-", "png:-", ... name the format.
std::optional<std::string> standardOutputExtension(const RenderArgs& a) {
    if (a.output == "-") {
        // extension() keeps its dot, which is why a size above 1 is asked for: "photo.tif" gives
        // "tif", while "photo" and "photo." fall back to "png".
        const std::string ext = a.input == "-" ? std::string() : std::filesystem::path(a.input).extension().string();
        return ext.size() > 1 ? ext.substr(1) : std::string("png");
    }
    // The size test demands at least one character before ":-", so a bare ":-" is taken as a file
    // name. "exr:-" has its colon at 3 and yields "exr".
    const size_t colon = a.output.size() > 2 ? a.output.size() - 2 : std::string::npos;
    if (colon == std::string::npos || a.output.compare(colon, 2, ":-") != 0) return std::nullopt;
    const std::string format = a.output.substr(0, colon);
    // A path such as "dir/a:-" fails here and stays a file name. The unsigned char parameter
    // matters because isalnum() is undefined for negative values.
    if (!std::all_of(format.begin(), format.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
        return std::nullopt;
    return format;
}

// The frames are parsed first, because both output branches compare their count with what the
// output can hold. The frames to do come last, once the output pattern is known.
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
        // The error_code overload does not throw; a path that cannot be examined is treated like
        // one that is not there and goes on to the pattern test.
        if (!std::filesystem::exists(a.input, ec)) {
            FramePattern pattern(a.input, "input");
            if (pattern.hasFrameField() && a.frames.empty())
                throw UsageError("input '" + a.input + "' has a frame number field: give the frames to read, --frames A-B");
            // A name without a field remains a plain input file, even if it does not exist; that
            // is not reported here.
            if (pattern.hasFrameField()) plan.inputFrames = pattern;
        }
    }
    if (const std::optional<std::string> ext = standardOutputExtension(a); ext) {
        if (plan.frames.count() > 1)
            throw UsageError("-o " + a.output + " writes one image to standard output; --frames " + a.frames +
                             " renders " + std::to_string(plan.frames.count()) + " frames");
        if (a.stats) throw UsageError("--stats prints to standard output, which -o " + a.output + " fills with the image");
        if (a.skipExisting) throw UsageError("--skip-existing leaves files that are there; standard output is not one");
        // A made-up name that carries only an extension, so that formatAsked() can treat standard
        // output like a file: "exr" becomes "(standard output).exr".
        plan.standardOutput = "(standard output)." + *ext;
        plan.output = FramePattern("-", "output");
        plan.outputFormat = formatAsked(plan.standardOutput);
    } else if (!a.output.empty()) {
        plan.output = FramePattern(a.output, "output");
        if (plan.frames.count() > 1 && !plan.output->hasFrameField())
            throw UsageError("--frames " + a.frames + " renders " + std::to_string(plan.frames.count()) +
                             " frames: the output needs a frame number field, such as out.%04d.png or out.####.png");
        // The format comes from the first frame's real name, with the number filled in, and holds
        // for the whole sequence.
        plan.outputFormat = formatAsked(plan.output->forFrame(plan.frames.first));
    }
    if (a.skipExisting && !plan.output) throw UsageError("--skip-existing needs an output: give -o FILE");
    // With --stats alone there is no output, and a null pattern is passed.
    plan.todo = framesToRender(plan.frames, plan.output ? &*plan.output : nullptr, a.skipExisting);
    if ((!a.part.empty() || !a.layer.empty()) && !plan.hasInput())
        throw UsageError("--part and --layer choose what is read from an input file; the test card has neither");
    plan.read = {a.part, a.layer};
}

void parseCanvasAndEncoding(const RenderArgs& a, RenderPlan& plan) {
    if (!a.canvas.empty() && !a.crop.empty())
        throw UsageError("--crop layer and --canvas both set the output's frame: give one");
    // An explicit choice wins over the format's default. With no output at all, the last branch
    // gives Extended, so --stats measures the whole result.
    if (a.crop == "layer") plan.canvas = Canvas::Layer;
    else if (a.canvas == "input") plan.canvas = Canvas::Input;
    else if (a.canvas == "extended") plan.canvas = Canvas::Extended;
    else // Formats without a data window get the input's frame, as viewers show it.
        plan.canvas = plan.output && !formatHasDataWindow(plan.outputFormat) ? Canvas::Input : Canvas::Extended;
    // The format is empty when there is no output, so --type without -o is refused here as well.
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
    // hardware_concurrency() may return 0 when the number is unknown.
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
            // The parsed value is dropped, since only the exception matters here; the plan keeps
            // the keys as text.
            if (c.point) (void)parsePoint(c.flag, k.value);
            else (void)parseNumber(c.flag, k.value);
        }
    if (!a.size.empty()) {
        if (plan.hasInput()) throw UsageError("--size sets the size of the test card; it cannot be used with an input file");
        plan.cardSize = parseSize("--size", a.size);
    }
    // Any other text, including none, leaves forcedDepth unset.
    if (a.depth == "8") plan.forcedDepth = Depth::Bits8;
    else if (a.depth == "16") plan.forcedDepth = Depth::Bits16;
    else if (a.depth == "float") plan.forcedDepth = Depth::Float;
    plan.modulePath = a.module.empty() ? defaultModulePath().string() : a.module;
    plan.smart = a.path == "smart";
    plan.quality = a.quality == "high" ? 1 : 0;
    plan.overlay = a.overlay;
    plan.traceSamples = a.traceSamples == "all";
}

} // namespace

RenderPlan parseRender(const RenderArgs& a) {
    RenderPlan plan;
    // These three calls must keep this order, as each later one reads fields set before it.
    // writtenAs is set after them because it depends on both the output format and the forced
    // depth.
    parseInputAndOutput(a, plan);
    parseCanvasAndEncoding(a, plan);
    parseRenderSettings(a, plan);
    // A file read for a file of its own format may skip the image module; a
    // float render into PNG is the module's to round.
    if (plan.output && plan.standardOutput.empty() &&
        !(plan.outputFormat == "png" && plan.forcedDepth == Depth::Float))
        plan.read.writtenAs = plan.outputFormat;
    return plan;
}

std::vector<std::string> inputNames(const RenderPlan& plan) {
    std::vector<std::string> names;
    if (!plan.hasInput()) return names;
    if (!plan.inputFrames) return {plan.inputFile};
    for (int64_t i = 0; i < plan.frames.count(); ++i) names.push_back(plan.inputFor(plan.frames.at(i)));
    return names;
}

} // namespace vresk::render
