// The per-depth iterate suites: iterateWorld on the worker pool, one template
// instantiated for the three pixel types.
#include "PixelSuites.h"
#include "RowBands.h"
#include "State.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace simhost::detail {

namespace {

template <class P>
using Kernel = KxErr (*)(void*, int32_t, int32_t, P*, P*);

template <class P>
struct IterateJob {
    Command::State* state;
    const World* src;
    World* dst;
    void* refcon;
    Kernel<P> kernel;
    int64_t left, top, right, bottom; // clipped area
    std::vector<int64_t> bandTops;    // band b: rows [bandTops[b], bandTops[b + 1])
    bool logged;
    std::atomic<KxErr> failure{0};
    // Progress, under progressMutex.
    std::mutex progressMutex;
    int64_t rowsDone = 0;
    int32_t progressStart, progressEnd;
    ProgressFn progress;
    void* progressUser;
};

// A kernel's failure: the first code wins and every band stops. Out of line, so
// that the loop per pixel keeps only the test.
template <class P>
[[gnu::noinline, gnu::cold]] void recordFailure(IterateJob<P>& job, KxErr code) noexcept {
    KxErr none = 0;
    job.failure.compare_exchange_strong(none, code);
}

// A kernel that threw: reported with its pixel, and the band stops as on a failure.
template <class P>
[[gnu::noinline, gnu::cold]] KxErr reportThrow(IterateJob<P>& job, int32_t x, int32_t y) noexcept {
    try {
        job.state->violation("iterateWorld: the kernel threw an exception at (" + std::to_string(x) + ", " +
                             std::to_string(y) + ")");
    } catch (...) {
    }
    return ErrHostException;
}

// One stretch of a row: the kernel call and its test, nothing else per pixel
// (the handler costs nothing until a kernel throws, which must not unwind
// through the pool). Returns the kernel's failure, or 0. `in` is the input
// pixel of `x0` when HasInput, else unused.
template <class P, bool Logged, bool HasInput>
[[gnu::always_inline]] inline KxErr iterateSpan(IterateJob<P>& job, int32_t x0, int32_t x1, int32_t y, P* in,
                                                P* out, KernelPixel& kp) noexcept {
    const Kernel<P> kernel = job.kernel;
    void* const refcon = job.refcon;
    int32_t x = x0;
    try {
        for (; x < x1; ++x) {
            if constexpr (Logged) {
                kp.x = x;
                kp.y = y;
            }
            const KxErr code = kernel(refcon, x, y, HasInput ? in : nullptr, out + x);
            if constexpr (HasInput) ++in;
            if (code != 0) [[unlikely]]
                return code;
        }
    } catch (...) {
        return reportThrow(job, x, y);
    }
    return 0;
}

// The rows of one band: the call log's pixel position is kept only when there is
// a log, and failures are looked at once a row. Each row is cut where the
// source ends, so that the loop per pixel does not ask whether there is an
// input pixel.
template <class P, bool Logged>
void iterateRows(IterateJob<P>& job, int64_t y0, int64_t y1) noexcept {
    KernelPixel& kp = kernelPixel();
    if constexpr (Logged) {
        kp.active = true;
        kp.originX = job.dst->originX;
        kp.originY = job.dst->originY;
    }
    const World* src = job.src;
    const auto left = int32_t(job.left), right = int32_t(job.right);
    for (int64_t y = y0; y < y1; ++y) {
        // No new rows once any kernel has failed.
        if (job.failure.load(std::memory_order_relaxed) != 0) break;
        P* out = pixelAt<P>(*job.dst, 0, y);
        P* const in = src && y < src->height ? pixelAt<P>(*src, 0, y) : nullptr;
        const int32_t inEnd = in ? int32_t(std::clamp<int64_t>(src->width, left, right)) : left;
        KxErr code = iterateSpan<P, Logged, true>(job, left, inEnd, int32_t(y), in ? in + left : nullptr, out, kp);
        if (code == 0) code = iterateSpan<P, Logged, false>(job, inEnd, right, int32_t(y), nullptr, out, kp);
        if (code != 0) [[unlikely]] {
            recordFailure(job, code);
            return;
        }
    }
}

template <class P>
void iterateBand(void* context, int32_t band) noexcept {
    auto& job = *static_cast<IterateJob<P>*>(context);
    Command::State* previous = currentState();
    setCurrentState(job.state);
    KernelPixel& kp = kernelPixel();
    const KernelPixel savedPixel = kp;
    const int64_t y0 = job.bandTops[std::size_t(band)];
    const int64_t y1 = job.bandTops[std::size_t(band) + 1];
    if (job.logged) iterateRows<P, true>(job, y0, y1);
    else iterateRows<P, false>(job, y0, y1);
    if (job.progress) {
        std::lock_guard lock(job.progressMutex);
        job.rowsDone += y1 - y0;
        const int64_t rows = job.bottom - job.top;
        const int64_t span = int64_t(job.progressEnd) - job.progressStart;
        job.progress(job.progressUser, int32_t(job.progressStart + span * job.rowsDone / rows),
                     job.progressStart, job.progressEnd);
    }
    kp = savedPixel;
    setCurrentState(previous);
}

template <class P>
KxErr iterateWorld(HostInput* input, int32_t progressStart, int32_t progressEnd, const World* src,
                   const Rect* area, void* refcon, Kernel<P> kernel, World* dst) {
    Command::State* s = input ? stateOf(input->effectRef) : currentState();
    Trace t(s, "iterateWorld");
    t.arg("depth", depthName(PixelTraits<P>::depth))
        .arg("progressStart", progressStart)
        .arg("progressEnd", progressEnd)
        .arg("src", src)
        .arg("area", area)
        .arg("dst", static_cast<const World*>(dst));
    const KxErr code = guarded(s, "iterateWorld", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        if (const KxErr f = s->injected(Op::IterateWorld)) return f;
        if (!dst || !kernel) {
            s->violation("iterateWorld: null destination or kernel");
            return ErrHostBadArgument;
        }
        if (!depthMatches<P>(s, dst, "iterateWorld") ||
            (src && !depthMatches<P>(s, src, "iterateWorld")))
            return ErrHostBadArgument;
        const Rect a = area ? *area : dst->extentRect;
        IterateJob<P> job;
        job.state = s;
        job.src = src;
        job.dst = dst;
        job.refcon = refcon;
        job.kernel = kernel;
        job.left = std::max<int64_t>(a.left, 0);
        job.top = std::max<int64_t>(a.top, 0);
        job.right = std::min<int64_t>(a.right, dst->width);
        job.bottom = std::min<int64_t>(a.bottom, dst->height);
        job.progressStart = progressStart;
        job.progressEnd = progressEnd;
        job.progress = s->command->progress;
        job.progressUser = s->command->progressUser;
        if (job.left >= job.right || job.top >= job.bottom) return 0;
        if (job.progress) job.progress(job.progressUser, progressStart, progressStart, progressEnd);
        job.logged = s->command->log != nullptr;
        const unsigned threads = commandThreads(*s);
        const int64_t rows = job.bottom - job.top;
        // Bands that shrink as the rows run out, each a share of what is left:
        // the rows that carry the drag cost many times the others, and wherever
        // they lie the last bands, which threads finish one by one, are short.
        const int64_t share = int64_t(threads) * 4;
        for (int64_t at = 0; at < rows; at += std::max<int64_t>(1, (rows - at) / share))
            job.bandTops.push_back(job.top + at);
        job.bandTops.push_back(job.bottom);
        const auto bands = int32_t(job.bandTops.size() - 1);
        pool(*s).run(&iterateBand<P>, &job, bands, threads);
        return job.failure.load();
    });
    t.result(code);
    return code;
}

const IterateSuite8 TheIterate8 = {&iterateWorld<Pixel8>};
const IterateSuite16 TheIterate16 = {&iterateWorld<Pixel16>};
const IterateSuiteFloat TheIterateFloat = {&iterateWorld<PixelFloat>};

} // namespace

const void* iterateSuite(Depth depth) noexcept { return tableOf(depth, &TheIterate8, &TheIterate16, &TheIterateFloat); }

} // namespace simhost::detail
