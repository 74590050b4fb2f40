// vresk render: one frame or a sequence through the effect, from image files or
// the built-in test card, into image files. runRender reads as its steps:
// parse the call, prepare the input, load the hosts, render the frames (each
// read, rendered, placed on its canvas and written), report.
#include "common/Commands.h"
#include "common/Errors.h"
#include "common/Supervise.h"
#include "imageio/AtomicFile.h"
#include "imageio/ImageFile.h"
#include "render/Args.h"
#include "render/Clock.h"
#include "render/FrameList.h"
#include "render/Frames.h"
#include "render/Hosts.h"
#include "render/Input.h"
#include "render/Outputs.h"
#include "render/Plan.h"
#include "render/Progress.h"
#include "render/Report.h"
#include "render/Signals.h"
#include "render/TraceFile.h"

#include <simhost/ChildProcess.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

namespace vresk {

namespace {

using namespace render;

// The frames of the plan whose files may not be replaced, each named on
// standard error and taken out of what is to do.
std::vector<int64_t> takeUnreplaceable(RenderPlan& plan) {
    std::vector<int64_t> refused;
    std::erase_if(plan.todo, [&](int64_t frame) {
        try {
            AtomicFile::checkReplaceable(plan.output->forFrame(frame));
            return false;
        } catch (const ImageError& e) {
            std::fprintf(stderr, "vresk: frame %lld: %s\n", static_cast<long long>(frame), e.what());
            refused.push_back(frame);
            return true;
        }
    });
    return refused;
}

// A failure naming the frames that failed, or, where files were written, any
// frame of the range that is not there after the render.
void checkEveryFrameWritten(const RenderPlan& plan, std::vector<int64_t>& failed, bool files) {
    if (!failed.empty()) {
        std::sort(failed.begin(), failed.end());
        throw Failure(std::string(failed.size() == 1 ? "frame " : "frames ") + describeFrames(failed) +
                      " failed (above); the others are written");
    }
    if (files) {
        const std::vector<int64_t> missing = missingFrames(*plan.output, framesOf(plan.frames));
        if (!missing.empty())
            throw Failure("frames " + describeFrames(missing) + " are missing after the render");
    }
}

int renderSteps(const RenderArgs& a) {
    Timings t;
    t.started = Clock::now();
    RenderPlan plan = parseRender(a);
    const bool files = plan.output && plan.standardOutput.empty(); // not standard output
    // With --keep-going a frame whose file may not be replaced fails alone.
    const std::vector<int64_t> refused = a.keepGoing && files ? takeUnreplaceable(plan) : std::vector<int64_t>{};
    // Files that must not be written are refused before any work is done, and a
    // trace that could not be written fails now too. A check leaves every file.
    prepareOutputs(inputNames(plan), a.trace, files ? &*plan.output : nullptr, framesOf(plan.frames),
                   plan.todo, plan.modulePath, !a.check);
    if (plan.todo.empty() && !a.check && refused.empty()) return 0; // every frame is there
    if (plan.todo.empty() && !a.check)
        throw Failure(std::string(refused.size() == 1 ? "frame " : "frames ") + describeFrames(refused) +
                      " cannot be written (above)");
    std::optional<TraceFile> traceFile;
    if (!a.trace.empty() && !a.check) traceFile.emplace(a.trace);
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
    if (a.check) return 0; // the values were set on the hosts: all a frame would check first

    FrameRenderer renderer(plan, input, hosts, aspect, traceFile ? &*traceFile : nullptr);
    renderer.statsWanted = a.stats;
    FramesRun run = renderFrames(plan, renderer, !a.quiet && Progress::stderrIsTerminal(), !a.quiet, a.keepGoing);
    run.failed.insert(run.failed.end(), refused.begin(), refused.end());
    checkEveryFrameWritten(plan, run.failed, files);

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

// The help's text after the options.
void addRenderFooter(CLI::App* sub) {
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
}

// What is read and written, and the four controls.
void addInputOutputAndControls(CLI::App* sub, RenderArgs& a) {
    sub->add_option("input", a.input,
                    "Input image, any format OpenImageIO reads, a sequence (plate.%04d.exr) or - for standard input; "
                    "the test card when left out");
    sub->add_option("-o,--output", a.output,
                    "Output file by extension (.exr, .png, .tif, .jpg, ...); %04d, #### or @ for frame numbers "
                    "(in the file name); - for standard output");
    auto control = [&](const char* name, std::vector<std::string>& into, const char* what) {
        sub->add_option(name, into, what)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false);
    };
    control("--from", a.from, "Point the drag starts at: X,Y (or FRAME:X,Y)");
    control("--to", a.to, "Point the drag goes toward: X,Y (or FRAME:X,Y)");
    control("--reach", a.reach, "How far toward --to the content moves, percent (or FRAME:P)");
    control("--radius", a.radius, "Distance over which the drag fades out, pixels (or FRAME:R)");
}

// How the effect renders, and the frames and canvas it renders.
void addRenderSettings(CLI::App* sub, RenderArgs& a) {
    sub->add_option("--quality", a.quality, "normal (one sample a pixel) or high (area samples)")
        ->check(CLI::IsMember({"normal", "high"}));
    sub->add_option("--path", a.path, "smart (pre-render, then render) or plain")
        ->check(CLI::IsMember({"smart", "plain"}));
    sub->add_option("--depth", a.depth,
                    "8, 16 or float; default: that of the input (8-bit files 8, 16-bit 16, others float; test card: 8)")
        ->check(CLI::IsMember({"8", "16", "float"}));
    sub->add_option("--downsample", a.downsample, "Proxy render at 1/N (or 1/N across, 1/M down: NxM)");
    sub->add_option("--pixel-aspect", a.pixelAspect,
                    "Pixel width over height, N/D (default: the input's, else 1/1); written to the output");
    sub->add_option("--frames", a.frames, "Frames A-B, A-BxN (every Nth) or one frame A; negative allowed; default 0");
    sub->add_option("--canvas", a.canvas,
                    "input: the input's frame; extended: all the drag carries beyond it (default: extended for EXR, input otherwise)")
        ->check(CLI::IsMember({"input", "extended"}));
    sub->add_option("--crop", a.crop, "layer: trim the output to the input's pixel bounds (data window)")
        ->check(CLI::IsMember({"layer"}));
}

// What is read from an input file and how the output file is encoded.
void addFileOptions(CLI::App* sub, RenderArgs& a) {
    sub->add_option("--part", a.part, "Part of a multi-part file to warp, by number from 0 or name (default: the first with colour)");
    sub->add_option("--layer", a.layer, "Channel layer to warp, such as diffuse for diffuse.R (default: the first with colour)");
    sub->add_option("--type", a.type, "Pixel type of EXR output: half or float (default: the input's; float for other inputs)")
        ->check(CLI::IsMember({"half", "float"}));
    sub->add_option("--compression", a.compression,
                    "Compression of EXR (zip, piz, dwaa, ...; dwaa:45 sets the level) or TIFF output (default: the input's)");
    sub->add_option("--max-memory", a.maxMemory,
                    "Refuse inputs whose render would need more memory than this, such as 8G (default: half the machine's); "
                    "given, it also bounds the render's process: this, and room for vresk's own code and threads");
    sub->add_option("--size", a.size, "Size of the test card, WxH (default 640x480)");
}

// How the render runs and what it says.
void addRunOptions(CLI::App* sub, RenderArgs& a) {
    sub->add_option("--threads", a.threads, "Threads to render with (default: all cores)");
    sub->add_option("--module", a.module, "Effect module to load (default: the one beside vresk)");
    sub->add_option("--trace", a.trace,
                    "Write every host call the effect makes to FILE, as JSON lines, as the frames render "
                    "(lines in the order calls return; seq: the order they began)");
    sub->add_option("--trace-samples", a.traceSamples,
                    "all: trace every sampler call too (the default); none: leave them out")
        ->check(CLI::IsMember({"all", "none"}));
    sub->add_option("--timeout", a.timeout,
                    "Stop the render when the module has gone SECONDS without progress "
                    "(0: no limit)")
        ->capture_default_str();
    sub->add_flag("--skip-existing", a.skipExisting,
                  "Leave frames whose output file is already there (a present file is whole)");
    sub->add_flag("--stats", a.stats, "Print a JSON summary: times, speed, balance, SHA-256 of the pixels");
    sub->add_flag("--overlay", a.overlay, "Draw From, To, the end point and the falloff outline on the output");
    sub->add_flag("-q,--quiet", a.quiet, "No progress bar");
    sub->add_flag("--keep-going", a.keepGoing,
                  "A frame that fails does not stop the others; the exit code is still 1, naming the frames");
    sub->add_flag("--check", a.check,
                  "Check everything a render checks before its first frame (values, module, inputs, outputs), "
                  "then stop; write nothing. Exit code: the render's");
}

} // namespace

CommandRun addRenderCommand(CLI::App& app) {
    auto args = std::make_shared<RenderArgs>();
    CLI::App* sub = app.add_subcommand("render", "Render an image (or the built-in test card) through the effect");
    addRenderFooter(sub);
    addInputOutputAndControls(sub, *args);
    addRenderSettings(sub, *args);
    addFileOptions(sub, *args);
    addRunOptions(sub, *args);
    return [args] {
        return runSupervisedRender([args] { return runRender(*args); },
                                   {parseSeconds("--timeout", args->timeout), args->output, args->trace,
                                    memoryLimitFor(args->maxMemory, args->threads)});
    };
}

} // namespace vresk
