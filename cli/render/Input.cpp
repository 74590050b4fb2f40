/*
 * Turns the test card, one image file or a frame of a sequence into a Source whose pixels lie in a
 * host layer. The constructor handles the first input: for a file it lowers plan.workers until the
 * memory estimate fits the budget, and it loads a card or single file once into shared_.
 * forFrame() then hands out that shared layer, or opens, checks and decodes the sequence's frame
 * on each call. Code that sizes anything by plan.workers must run after the constructor, since the
 * count may drop there.
 */
#include "render/Input.h"

#include "common/Errors.h"
#include "common/HostImage.h"
#include "imageio/RowBands.h"
#include "imageio/TestCard.h"
#include "render/Canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace vresk::render {

namespace {

std::shared_ptr<const Source> makeSource(Image image, ImageInfo info, const std::optional<Depth>& depth) {
    auto source = std::make_shared<Source>();
    // Converted before the copy into the host's layout, so that the layer and source->depth agree.
    if (depth && image.depth() != *depth) image = convertDepth(image, *depth);
    source->layer = std::make_shared<const simhost::Image>(toHostImage(image));
    source->originX = image.originX;
    source->originY = image.originY;
    source->frame = image.frame;
    source->depth = image.depth();
    source->info = std::move(info);
    return source;
}

// Decoded straight into the host's layer when no depth conversion is asked for;
// the layer's pages are first touched on `threads` threads.
std::shared_ptr<const Source> readSource(ImageReader& reader, const std::optional<Depth>& depth, unsigned threads) {
    const ImageHeader& h = reader.header();
    // A forced depth that differs needs a decoded Image to convert from; a matching one skips that
    // intermediate copy.
    if (depth && *depth != h.depth) return makeSource(reader.read(), h.info, depth);
    auto source = std::make_shared<Source>();
    const simhost::RowSplitter split = [threads](int32_t rows, const std::function<void(int32_t, int32_t)>& fill) {
        inRowBands(rows, threads, 64, fill);
    };
    auto layer = std::make_shared<simhost::Image>(h.width, h.height, toHostDepth(h.depth), 0, 0,
                                                  simhost::DefaultRowPadding, split);
    // An image without rows has no first row to point at.
    if (h.height > 0) reader.readInto(layer->rowData(0), layer->rowBytes());
    source->layer = std::move(layer);
    source->originX = h.originX;
    source->originY = h.originY;
    source->frame = h.frame;
    source->depth = h.depth;
    source->info = h.info;
    return source;
}

// Half the machine's memory: room for the system and the rest of the work.
uint64_t defaultMemoryBudget() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot tell, and then the fixed 8 GiB below applies.
    // Widening before the product keeps it from overflowing a 32-bit long.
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
    // Bytes per pixel at the render's depth; filePx is the same at the file's own depth, since a
    // conversion holds both.
    const uint64_t px = depth == Depth::Bits8 ? 4 : depth == Depth::Bits16 ? 8 : 16;
    const uint64_t filePx = h.depth == Depth::Bits8 ? 4 : h.depth == Depth::Bits16 ? 8 : 16;
    const uint64_t layerPixels = uint64_t(h.width) * uint64_t(h.height);
    const Geometry g = frameGeometry(plan, h.width, h.height, h.originX, h.originY, h.frame);
    const uint64_t scaledPixels = uint64_t(area(g.layer));
    // For a 1920 x 1080 file at 8 bits with no forced depth this is 2,073,600 x 12 = 24,883,200
    // bytes, plus decodeBytes.
    const uint64_t input = h.decodeBytes + layerPixels * (filePx + 2 * px);
    uint64_t frame = uint64_t(g.largestCanvas()) * px * 3;
    if (plan.down.x * plan.down.y > 1) frame += scaledPixels * px;
    // Comes to 17 bytes a pixel, or 34 at float depth. Evaluated left to right, so 17 / 16 is not
    // truncated to 1.
    if (plan.quality == 1) frame += scaledPixels * 4 * (depth == Depth::Float ? 8 : 4) * 17 / 16;
    // Workers on a sequence each hold an input, while a single file is held once: with 2 GB of
    // input, 1 GB a frame and 4 workers, 12 GB against 6 GB.
    return plan.inputFrames ? plan.workers * (input + frame) : input + plan.workers * frame;
}

// A display window far larger than the pixels cannot become an output canvas.
void checkCanvas(const RenderPlan& plan, const std::string& file, const ImageHeader& h) {
    const Geometry g = frameGeometry(plan, h.width, h.height, h.originX, h.originY, h.frame);
    // A crop decides the size first, then the requested canvas, and the layer itself when neither
    // is set.
    const Rect canvas = g.crop ? Rect{g.crop->left, g.crop->top, g.crop->right, g.crop->bottom}
                               : g.request.value_or(g.layer);
    if (std::string why = checkImageSize(canvas.right - canvas.left, canvas.bottom - canvas.top); !why.empty())
        throw Failure("'" + file + "': its output canvas (--canvas " + canvasName(plan.canvas) + ") cannot be made: " + why);
}

void fitFramesInFlight(RenderPlan& plan, const ImageHeader& h) {
    const uint64_t budget = plan.maxMemory.value_or(defaultMemoryBudget());
    // The loop stops at one worker even if that is still over budget; checkMemoryBudget() then
    // refuses the file. With 2 GB of shared input, 1.5 GB a frame and a budget of 8 GB, 6 workers
    // become 4, as 2 + 4 x 1.5 just fits.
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

} // namespace

// plan_ refers to the caller's plan, so a worker count lowered through open() is also the one
// forFrame() divides by. The plan must outlive this object.
Input::Input(RenderPlan& plan) : plan_(plan) {
    if (!plan.hasInput()) {
        const CardSize size = plan.cardSize.value_or(CardSize{TestCardWidth, TestCardHeight});
        // Drawn straight into the host's layer, as files are decoded into it.
        if (std::string why = checkImageSize(size.width, size.height); !why.empty())
            throw std::length_error(why);
        auto source = std::make_shared<Source>();
        source->depth = plan.forcedDepth.value_or(Depth::Bits8);
        auto layer = std::make_shared<simhost::Image>(size.width, size.height, toHostDepth(source->depth));
        drawTestCard(source->depth, size.width, size.height, layer->rowData(0), size_t(layer->rowBytes()));
        source->layer = std::move(layer);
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
    // The single decode gets all the threads. A sequence keeps only the header here and decodes
    // its first frame in forFrame().
    if (!plan.inputFrames) shared_ = readSource(reader, plan.forcedDepth, plan.threads);
}

std::shared_ptr<const Source> Input::forFrame(int64_t frame) const {
    if (shared_) return shared_;
    ImageReader reader = open(frame, nullptr);
    // Each decode gets its worker's share; 2 threads over 4 workers would give 0, which max raises
    // to 1.
    return readSource(reader, plan_.forcedDepth, std::max(1u, plan_.threads / static_cast<unsigned>(plan_.workers)));
}

ImageReader Input::open(int64_t frame, RenderPlan* fit) const {
    const std::string file = plan_.inputFor(frame);
    ImageReader reader(file, plan_.read);
    checkCanvas(plan_, file, reader.header());
    // Only the constructor passes a plan to fit; afterwards the worker count stays put, and a
    // later frame too large for it fails below. Fitting comes before the budget check, which would
    // otherwise refuse a render that fewer workers could do.
    if (fit) fitFramesInFlight(*fit, reader.header());
    checkMemoryBudget(plan_, file, reader.header());
    return reader;
}

void Input::checkEveryFrameExists() const {
    std::vector<std::string> missing;
    int64_t count = 0;
    for (int64_t i = 0; i < plan_.frames.count(); ++i) {
        const int64_t frame = plan_.frames.at(i);
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as missing instead of
        // throwing a filesystem error.
        if (std::filesystem::exists(plan_.inputFor(frame), ec)) continue;
        // Every hole is counted but only three are named: 5 missing frames give three names and
        // "and 2 more".
        if (++count <= 3) missing.push_back("'" + plan_.inputFor(frame) + "' (frame " + std::to_string(frame) + ")");
    }
    if (count == 0) return;
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    throw Failure("input '" + plan_.inputFile + "': " + std::to_string(count) + " of " +
                  std::to_string(plan_.frames.count()) + " frames are missing: " + list +
                  (count > 3 ? " and " + std::to_string(count - 3) + " more" : ""));
}

// The pixel aspect of the render: the flag, else the file's own.
RatioValue renderAspect(const RenderPlan& plan, const ImageHeader& first) {
    if (plan.aspect) return *plan.aspect;
    const double v = first.info.pixelAspect;
    // Trying small denominators first yields lowest terms: 1.0666667 becomes 16/15, the first
    // fraction within one part in a million.
    for (uint32_t den = 1; den <= 1000; ++den) {
        const double num = std::round(v * den);
        if (num >= 1.0 && num <= 1000000.0 && std::fabs(num / den - v) <= 1e-6 * v)
            return {static_cast<int32_t>(num), den};
    }
    // Reached when no denominator up to 1000 comes close enough; the clamp keeps the numerator
    // between 1 and 1000000, within int32_t.
    return {static_cast<int32_t>(std::lround(std::clamp(v, 1e-3, 1e3) * 1000.0)), 1000};
}

} // namespace vresk::render
