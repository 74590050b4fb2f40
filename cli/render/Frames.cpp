#include "render/Frames.h"

#include "common/Errors.h"
#include "common/HostImage.h"
#include "common/RenderRules.h"
#include "common/Supervise.h"
#include "imageio/ImageFile.h"
#include "imageio/RowBands.h"
#include "imageio/Sha256.h"
#include "render/Clock.h"
#include "render/FrameList.h"
#include "render/Overlay.h"
#include "render/Progress.h"
#include "render/TraceFile.h"

#include <simhost/CommandOutput.h>
#include <simhost/ChildProcess.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace vresk::render {

namespace {

std::string describeCode(KxErr code) {
    switch (code) {
    case ErrOutOfMemory: return "4 (out of memory)";
    case ErrInternal: return "516 (internal error)";
    default: return std::to_string(code);
    }
}

// Reaches onProgress through the settings' untyped pointer. It lives on the stack of render(), so
// it serves only callbacks made during that call.
struct ProgressUser {
    Progress* progress;
    size_t slot;
};

void onProgress(void* user, int32_t value, int32_t start, int32_t end) {
    auto* u = static_cast<ProgressUser*>(user);
    note::progressing();
    // An empty or reversed range is passed over, which also avoids dividing by zero; 30 in a range
    // of 20 to 40 gives 0.5. The note above goes out in either case.
    if (end > start) u->progress->setFraction(u->slot, double(value - start) / double(end - start));
}

} // namespace

FrameOutcome FrameRenderer::render(size_t slot, int64_t frame, Progress& progress) {
    FrameOutcome out;
    out.frame = frame;
    const auto readStart = Clock::now();
    // Held to the end of the function, because `s` refers into it.
    const std::shared_ptr<const Source> source = input_.forFrame(frame);
    out.readSeconds = secondsSince(readStart);
    const Source& s = *source;
    const Geometry g = frameGeometry(plan_, s.layer->width(), s.layer->height(), s.originX, s.originY, s.frame);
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
    simhost::Host& host = hosts_.at(slot);
    // A layer that is this frame's alone goes to the host as it is, not copied.
    const simhost::RenderResult result = input_.sharedByFrames()
                                             ? host.render(*s.layer, settings)
                                             : host.render(host.prepareLayer(s.layer, settings), settings);
    out.renderSeconds = secondsSince(renderStart);
    // Sent before the result is judged, since the module's work on the frame is over even if its
    // output is then refused.
    simhost::childNote(note::frameRendered(frame));
    if (trace_) {
        // Flushed before the check, so that trouble with this frame's last entries can show up
        // here and not in a later frame.
        log.flush();
        trace_->check();
    }
    checkResult(result, frame);

    const Image placed = onCanvas(result.output, g, slot, settings, s.info);
    describe(placed, out);
    if (plan_.output) write(placed, source->info, frame, out);
    // Comes after the write has returned: until this note the supervisor still treats the frame as
    // unfinished.
    simhost::childNote(note::frameDone(frame));
    return out;
}

simhost::RenderSettings FrameRenderer::baseSettings(const Geometry& g, Depth depth) const {
    RenderChoice choice;
    choice.depth = depth;
    choice.smart = plan_.smart;
    choice.quality = plan_.quality;
    choice.down = plan_.down;
    choice.aspect = aspect_;
    // One past the last frame, so that the frame number used as the current time lies below it: a
    // last frame of 10 gives 11. The lower limit of 1 covers a negative last frame.
    choice.totalTime = static_cast<int32_t>(std::max<int64_t>(plan_.frames.last + 1, 1));
    // Workers split the threads evenly, rounded down but at least one each: 16 threads for 3
    // workers gives 5, and 2 for 4 gives 1. The number of workers must not be zero.
    choice.threads = std::max(1u, plan_.threads / static_cast<unsigned>(plan_.workers));
    choice.request = g.request;
    return renderSettings(choice);
}

// A render can return 0 and still break the host's rules, so both are tested; the error code is
// reported first.
void FrameRenderer::checkResult(const simhost::RenderResult& result, int64_t frame) {
    if (result.code != 0)
        throw Failure("the effect failed to render frame " + std::to_string(frame) + ": error " +
                      describeCode(result.code));
    if (!result.ok())
        throw Failure("the effect broke the host's rules in frame " + std::to_string(frame) + ": " +
                      result.describeProblems());
}

namespace {

// Bounds that do not meet give a result whose left is not below its right, or top not below its
// bottom: 0 to 10 against 20 to 30 gives left 20, right 10. Test for that before taking a width or
// height.
Bounds overlap(const Bounds& a, const Bounds& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// An output image over `at` in the frame `frame`: left as it comes where every
// pixel is copied in (`whole`), else transparent.
Image canvasImage(Depth depth, const Bounds& at, bool whole, const Bounds& frame) {
    Image image = whole ? Image::forOverwrite(depth, at.width(), at.height()) : Image(depth, at.width(), at.height());
    image.originX = at.left;
    image.originY = at.top;
    image.frame = frame;
    return image;
}

} // namespace

// The host's rows that lie in `part` (inside both the host's output, at `src`,
// and the image), copied into the image on the frame's threads.
void FrameRenderer::copyOut(const simhost::Image& output, const Bounds& src, Image& image, const Bounds& part) const {
    if (part.left >= part.right || part.top >= part.bottom) return;
    const Bounds dst = image.bounds();
    // All bounds here are in file space, and each side subtracts its own corner: with part.left
    // 14, the image at 10 and the host's output at 8, a row is read from pixel 6 and written from
    // pixel 4.
    const size_t px = image.pixelSize(), bytes = size_t(part.width()) * px;
    auto* to = static_cast<unsigned char*>(image.bytes());
    const auto rows = [&](int32_t first, int32_t end) {
        for (int32_t y = part.top + first; y < part.top + end; ++y)
            std::memcpy(to + size_t(y - dst.top) * image.rowBytes() + size_t(part.left - dst.left) * px,
                        static_cast<const unsigned char*>(output.rowData(y - src.top)) + size_t(part.left - src.left) * px,
                        bytes);
    };
    // The bands cover different rows, so the threads write to separate memory and need no lock.
    inRowBands(part.height(), std::max(1u, plan_.threads / static_cast<unsigned>(plan_.workers)), 32, rows);
}

Image FrameRenderer::onCanvas(const simhost::Image& output, const Geometry& g, size_t slot,
                              const simhost::RenderSettings& settings, const ImageInfo& info) const {
    // The host's output origin is in layer coordinates; adding the layer's place moves it to file
    // space, so -5 with a layer at 100 becomes 95.
    const int32_t left = output.originX() + g.originX, top = output.originY() + g.originY;
    const Bounds src{left, top, left + output.width(), top + output.height()};
    const Bounds dst = g.crop.value_or(src);
    const Bounds pixels = overlap(src, dst);
    const std::optional<BlockSize> blocks = trimBlocks(info);
    const Depth depth = fromHostDepth(output.depth());
    // An overlay has to be drawn before trimming, because its marks count as content too. This
    // path therefore builds the full canvas first, as does an output that is not trimmed at all.
    if (plan_.overlay || !blocks) {
        Image image = canvasImage(depth, dst, pixels == dst, g.frame);
        copyOut(output, src, image, pixels);
        if (plan_.overlay) {
            // The overlay is drawn in the layer's pixels: the image moves there and back.
            image.originX -= g.originX;
            image.originY -= g.originY;
            drawOverlay(image, hosts_.at(slot), settings);
            image.originX += g.originX;
            image.originY += g.originY;
        }
        return blocks ? trimmed(std::move(image), g, *blocks) : image;
    }
    // Trimmed before it is copied: what the canvas holds beside the host's
    // pixels is transparent, so only they are looked at.
    Bounds keep = layerOnCanvas(g);
    // Where the host's output misses the canvas there are no rows to point at, so the other branch
    // passes an empty area and the result rests on the layer's bounds and the block size.
    if (pixels.left < pixels.right && pixels.top < pixels.bottom)
        keep = contentBounds(depth,
                             static_cast<const unsigned char*>(output.rowData(pixels.top - src.top)) +
                                 size_t(pixels.left - src.left) * pixelSize(output.depth()),
                             size_t(output.rowBytes()), pixels, keep, blocks->x, blocks->y);
    else
        keep = contentBounds(Depth::Float, nullptr, 0, {}, keep, blocks->x, blocks->y);
    // The kept area can be larger than the host's pixels; canvasImage then starts out transparent,
    // and only this part is copied over it.
    const Bounds part = overlap(pixels, keep);
    Image image = canvasImage(depth, keep, part == keep, g.frame);
    copyOut(output, src, image, part);
    return image;
}

// The layer rectangle starts at (0, 0), so its right and bottom are also its size and need only
// the origin added. Trimming passes these bounds along with the pixels.
Bounds FrameRenderer::layerOnCanvas(const Geometry& g) {
    return {g.originX, g.originY, g.originX + g.layer.right, g.originY + g.layer.bottom};
}

// A drag that moves nothing gives the input's window to the pixel. An EXR
// grows by whole blocks of its compression, so that pixels the drag left alone
// are compressed again in the blocks they came from.
std::optional<BlockSize> FrameRenderer::trimBlocks(const ImageInfo& info) const {
    // No value means no trimming, which is different from the default BlockSize returned below for
    // formats other than EXR.
    if (!plan_.output || plan_.canvas != Canvas::Extended) return std::nullopt;
    if (plan_.outputFormat != "openexr") return BlockSize{};
    const bool exrInput = info.format == "openexr";
    // A compression named in the plan goes first, then that of an EXR input. Tile sizes are passed
    // on only from an EXR input.
    const std::string compression = !plan_.compression.empty() ? plan_.compression
                                    : exrInput                 ? info.compression
                                                               : "zip"; // the library's default
    return exrInput ? exrBlockSize(compression, info.tileWidth, info.tileHeight) : exrBlockSize(compression, 0, 0);
}

Image FrameRenderer::trimmed(Image image, const Geometry& g, const BlockSize& blocks) const {
    const Bounds keep = contentBounds(image, layerOnCanvas(g), blocks.x, blocks.y);
    return keep == image.bounds() ? image : cropTo(image, keep);
}

void FrameRenderer::describe(const Image& image, FrameOutcome& out) const {
    // Taken from the placed pixels before they are encoded, so the digest does not depend on the
    // file's format or compression. It has its own timer and stays out of the render and write
    // times.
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

void FrameRenderer::write(const Image& image, const ImageInfo& info, int64_t frame, FrameOutcome& out) const {
    const auto writeStart = Clock::now();
    out.path = plan_.output->forFrame(frame);
    WriteOptions options;
    options.source = &info;
    options.type = plan_.type;
    options.compression = plan_.compression;
    options.pixelAspect = double(aspect_.num) / double(aspect_.den);
    std::vector<std::string> warnings;
    // Collected in a local list and printed after the write, so a write that throws prints none of
    // them.
    options.warnings = &warnings;
    if (plan_.standardOutput.empty()) writeImage(out.path, image, options);
    else toStandardOutput(encodeImage(plan_.standardOutput, image, options));
    out.writeSeconds = secondsSince(writeStart);
    warnOnce(warnings);
}

// Encoded whole first, so that a failure sends nothing.
void FrameRenderer::toStandardOutput(const std::string& bytes) {
#if defined(_WIN32)
    if (simhost::commandOutputFd() >= 0) _setmode(simhost::commandOutputFd(), _O_BINARY); // no newline translation in an image
#endif
    if (!simhost::writeCommandOutput(bytes.data(), bytes.size()))
        throw Failure(std::string("standard output: cannot be written: ") + std::strerror(errno));
}

// The frame's own file name is left out of the sentence, the pattern said instead.
void FrameRenderer::warnOnce(const std::vector<std::string>& warnings) const {
    if (warnings.empty()) return;
    // Workers finish frames at the same time and share the set of warnings already printed.
    std::lock_guard lock(warnedMutex_);
    for (const std::string& w : warnings) {
        // A warning that opens with a quoted name is split after it: "'a.0001.exr': no alpha" is
        // remembered as "no alpha", so the same complaint about the next frame is dropped. Other
        // warnings are compared whole.
        const size_t named = w.rfind('\'', 0) == 0 ? w.find("': ") : std::string::npos;
        const std::string what = named == std::string::npos ? w : w.substr(named + 3);
        if (!warned_.insert(what).second) continue;
        if (plan_.output->hasFrameField() && named != std::string::npos)
            std::fprintf(stderr, "vresk: warning: '%s': %s\n", plan_.output->text().c_str(), what.c_str());
        else
            std::fprintf(stderr, "vresk: warning: %s\n", w.c_str());
    }
}

FramesRun renderFrames(const RenderPlan& plan, FrameRenderer& renderer, bool showProgress, bool logFrames,
                       bool keepGoing) {
    FramesRun run;
    const size_t count = plan.todo.size();
    // Sized before any worker starts, so the vector does not move, and each position is written by
    // the one worker that drew it; no lock is needed.
    run.outcomes.resize(count);
    Progress progress(static_cast<int64_t>(count), plan.workers, showProgress);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex errorMutex;
    std::exception_ptr firstError;
    auto work = [&](size_t slot) {
        try {
            // The counter gives each position to a single worker. `stop` is looked at between
            // frames, so frames already being rendered elsewhere run to their end.
            for (size_t i = next++; i < count && !stop; i = next++) {
                const auto frameStart = Clock::now();
                if (keepGoing) {
                    // Only a Failure costs just its frame; any other exception goes to the outer
                    // handler and ends the run even with keepGoing.
                    try {
                        run.outcomes[i] = renderer.render(slot, plan.todo[i], progress);
                    } catch (const Failure& e) {
                        // The frame's own file was never committed; the others go on.
                        {
                            std::lock_guard lock(errorMutex);
                            // Added in the order the failures happen, which with several workers
                            // need not be frame order.
                            run.failed.push_back(plan.todo[i]);
                        }
                        progress.note("vresk: frame " + std::to_string(plan.todo[i]) + ": " + e.what());
                        // Skips frameDone and the log line; the outcome at this position stays as
                        // it was first built, and run.failed tells that it holds no result.
                        continue;
                    }
                } else {
                    run.outcomes[i] = renderer.render(slot, plan.todo[i], progress);
                }
                const FrameOutcome& out = run.outcomes[i];
                progress.frameDone(slot);
                if (logFrames) progress.note(frameDoneLine(out.frame, out.path, secondsSince(frameStart)));
            }
        } catch (...) {
            // Set before waiting for the lock, so the other workers stop taking frames as soon as
            // possible. Later errors are dropped in favour of the first.
            stop = true;
            std::lock_guard lock(errorMutex);
            if (!firstError) firstError = std::current_exception();
        }
    };
    const auto start = Clock::now();
    // A single worker runs on the calling thread, with slot 0.
    if (plan.workers == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (size_t i = 0; i < plan.workers; ++i) pool.emplace_back(work, i);
        for (auto& t : pool) t.join();
    }
    run.seconds = secondsSince(start);
    progress.finish();
    // All workers have been joined by now, so the error is read without the lock. The caller gets
    // the exception and not the outcomes of the frames that succeeded.
    if (firstError) std::rethrow_exception(firstError);
    return run;
}

} // namespace vresk::render
