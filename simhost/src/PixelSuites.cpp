// The per-depth suites: iterateWorld on the worker pool, and the two samplers.
// One template per operation, instantiated for the three pixel types.
#include "RowBands.h"
#include "Sat.h"
#include "State.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace simhost::detail {

namespace {

template <class P>
using Kernel = KxErr (*)(void*, int32_t, int32_t, P*, P*);

template <class P>
P* pixelAt(const World& w, int64_t x, int64_t y) noexcept {
    return reinterpret_cast<P*>(static_cast<unsigned char*>(w.data) + y * int64_t(w.rowBytes) +
                                x * int64_t(sizeof(P)));
}

std::string pixelJson(const Pixel8& p) {
    return '[' + std::to_string(p.alpha) + ',' + std::to_string(p.red) + ',' +
           std::to_string(p.green) + ',' + std::to_string(p.blue) + ']';
}
std::string pixelJson(const Pixel16& p) {
    return '[' + std::to_string(p.alpha) + ',' + std::to_string(p.red) + ',' +
           std::to_string(p.green) + ',' + std::to_string(p.blue) + ']';
}
std::string pixelJson(const PixelFloat& p) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "[%.9g,%.9g,%.9g,%.9g]", double(p.alpha), double(p.red),
                  double(p.green), double(p.blue));
    return buf;
}

template <class P>
void logOut(Trace& t, const P& p) noexcept {
    try {
        t.json("out", pixelJson(p));
    } catch (...) {
    }
}

// True when the world may be read or written as pixels of type P.
template <class P>
bool depthMatches(Command::State* s, const World* w, const char* op) {
    Depth d;
    if (worldDepth(w, d) && d != PixelTraits<P>::depth) {
        if (s)
            s->violation(std::string(op) + ": a " + depthName(d) + " world given to the " +
                         depthName(PixelTraits<P>::depth) + " suite");
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ iterate

template <class P>
struct IterateJob {
    Command::State* state;
    const World* src;
    World* dst;
    void* refcon;
    Kernel<P> kernel;
    int64_t left, top, right, bottom; // clipped area
    int32_t rowsPerBand;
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
    const int64_t y0 = job.top + int64_t(band) * job.rowsPerBand;
    const int64_t y1 = std::min(job.bottom, y0 + job.rowsPerBand);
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
        // Many bands per thread: uneven rows and threads the system pauses
        // even out.
        job.rowsPerBand = int32_t(std::max<int64_t>(1, rows / (int64_t(threads) * 16)));
        const int32_t bands = int32_t((rows + job.rowsPerBand - 1) / job.rowsPerBand);
        pool(*s).run(&iterateBand<P>, &job, bands, threads);
        return job.failure.load();
    });
    t.result(code);
    return code;
}

// ---------------------------------------------------------------- sampling

#if defined(__SSE2__)
// A pixel's channels as two pairs of doubles, (alpha, red) and (green, blue).
struct Quad {
    __m128d lo, hi;
};

inline Quad quadOf(const __m128i& ints) noexcept {
    return Quad{_mm_cvtepi32_pd(ints), _mm_cvtepi32_pd(_mm_shuffle_epi32(ints, 0xEE))};
}
inline Quad quadOf(const Pixel8& p) noexcept {
    int32_t v;
    std::memcpy(&v, &p, sizeof v);
    const __m128i zero = _mm_setzero_si128();
    return quadOf(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero));
}
inline Quad quadOf(const Pixel16& p) noexcept {
    return quadOf(_mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p)), _mm_setzero_si128()));
}
inline Quad quadOf(const PixelFloat& p) noexcept {
    const __m128 f = _mm_loadu_ps(&p.alpha);
    return Quad{_mm_cvtps_pd(f), _mm_cvtps_pd(_mm_movehl_ps(f, f))};
}

// Back to a pixel; integer channels are non-negative and within range, so
// truncation is the floor.
inline __m128i intsOf(__m128d lo, __m128d hi) noexcept {
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
}
inline void storeQuad(__m128d lo, __m128d hi, Pixel8& out) noexcept {
    const __m128i v = intsOf(lo, hi);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
    const int32_t b = _mm_cvtsi128_si32(bytes);
    std::memcpy(&out, &b, sizeof b);
}
inline void storeQuad(__m128d lo, __m128d hi, Pixel16& out) noexcept {
    // Signed packing after a shift by 32768, undone on the 16-bit lanes.
    const __m128i v = _mm_sub_epi32(intsOf(lo, hi), _mm_set1_epi32(32768));
    const __m128i words = _mm_xor_si128(_mm_packs_epi32(v, v), _mm_set1_epi16(int16_t(-32768)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&out), words);
}
inline void storeQuad(__m128d lo, __m128d hi, PixelFloat& out) noexcept {
    _mm_storeu_ps(&out.alpha, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
}
#endif

// Bilinear at (x, y) / 65536 in buffer coordinates; pixel centres at integers;
// beyond the edge every channel is zero.
// Positions whose four neighbours are not all inside: those outside count as
// transparent black. Out of line, so that the common call stays small.
template <class P>
[[gnu::noinline]] void bilinearAtEdge(const World& w, KxFixed x, KxFixed y, P& out) noexcept {
    const int64_t x0 = x >> 16, y0 = y >> 16;
    const int64_t fx = x & 0xFFFF, fy = y & 0xFFFF;
    const P* p[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; i < 4; ++i) {
        const int64_t px = x0 + (i & 1), py = y0 + (i >> 1);
        if (px >= 0 && py >= 0 && px < w.width && py < w.height) p[i] = pixelAt<P>(w, px, py);
    }
    if constexpr (std::is_same_v<P, PixelFloat>) {
        const double ax = double(fx) / 65536.0, ay = double(fy) / 65536.0;
        const double wt[4] = {(1.0 - ax) * (1.0 - ay), ax * (1.0 - ay), (1.0 - ax) * ay, ax * ay};
        double acc[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            if (p[i]) {
                const auto c = channelsOf(*p[i]);
                for (int k = 0; k < 4; ++k) acc[k] += wt[i] * double(c[std::size_t(k)]);
            }
        out = PixelFloat{float(acc[0]), float(acc[1]), float(acc[2]), float(acc[3])};
    } else {
        // Weights sum to 2^32; rounding to nearest is exact in 64-bit integers.
        const uint64_t gx = uint64_t(fx), gy = uint64_t(fy);
        const uint64_t wt[4] = {(65536 - gx) * (65536 - gy), gx * (65536 - gy),
                                (65536 - gx) * gy, gx * gy};
        uint64_t acc[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            if (p[i]) {
                const auto c = channelsOf(*p[i]);
                for (int k = 0; k < 4; ++k) acc[k] += wt[i] * uint64_t(c[std::size_t(k)]);
            }
        using C = typename PixelTraits<P>::Channel;
        std::array<C, 4> o;
        for (int k = 0; k < 4; ++k) o[std::size_t(k)] = C((acc[k] + (uint64_t(1) << 31)) >> 32);
        out = pixelOf<P>(o);
    }
}

template <class P>
[[gnu::always_inline]] inline void bilinear(const World& w, KxFixed x, KxFixed y, P& out) noexcept {
    const int64_t x0 = x >> 16, y0 = y >> 16; // floor, also for negative positions
    const int64_t fx = x & 0xFFFF, fy = y & 0xFFFF;
    // 0 <= x0 < width - 1 in one unsigned test; an empty world has no interior.
    const auto lastX = uint64_t(std::max<int64_t>(int64_t(w.width) - 1, 0));
    const auto lastY = uint64_t(std::max<int64_t>(int64_t(w.height) - 1, 0));
    if (uint64_t(x0) < lastX && uint64_t(y0) < lastY) [[likely]] {
        // All four neighbours inside: the same sums, without the edge tests.
        const P* r0 = pixelAt<P>(w, x0, y0);
        const P* r1 = pixelAt<P>(w, x0, y0 + 1);
#if defined(__SSE2__)
        // Four channels at once, in doubles. Float: the same operations in the
        // same order as the scalar sums below. Integers: every intermediate is an
        // integer below 2^49, so doubles hold the integer sums exactly.
        const Quad q0 = quadOf(r0[0]), q1 = quadOf(r0[1]), q2 = quadOf(r1[0]), q3 = quadOf(r1[1]);
        if constexpr (std::is_same_v<P, PixelFloat>) {
            const double ax = double(fx) / 65536.0, ay = double(fy) / 65536.0;
            const __m128d w0 = _mm_set1_pd((1.0 - ax) * (1.0 - ay)), w1 = _mm_set1_pd(ax * (1.0 - ay)),
                          w2 = _mm_set1_pd((1.0 - ax) * ay), w3 = _mm_set1_pd(ax * ay);
            auto blend = [&](__m128d a, __m128d b, __m128d c, __m128d d) noexcept {
                __m128d acc = _mm_add_pd(_mm_setzero_pd(), _mm_mul_pd(w0, a));
                acc = _mm_add_pd(acc, _mm_mul_pd(w1, b));
                acc = _mm_add_pd(acc, _mm_mul_pd(w2, c));
                return _mm_add_pd(acc, _mm_mul_pd(w3, d));
            };
            storeQuad(blend(q0.lo, q1.lo, q2.lo, q3.lo), blend(q0.hi, q1.hi, q2.hi, q3.hi), out);
        } else {
            const __m128d gx = _mm_set1_pd(double(fx)), gy = _mm_set1_pd(double(fy)),
                          hx = _mm_set1_pd(65536.0 - double(fx)), hy = _mm_set1_pd(65536.0 - double(fy));
            const __m128d half = _mm_set1_pd(2147483648.0), unit = _mm_set1_pd(1.0 / 4294967296.0);
            auto blend = [&](__m128d a, __m128d b, __m128d c, __m128d d) noexcept {
                const __m128d top = _mm_add_pd(_mm_mul_pd(hx, a), _mm_mul_pd(gx, b));
                const __m128d bottom = _mm_add_pd(_mm_mul_pd(hx, c), _mm_mul_pd(gx, d));
                return _mm_mul_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(hy, top), _mm_mul_pd(gy, bottom)), half), unit);
            };
            storeQuad(blend(q0.lo, q1.lo, q2.lo, q3.lo), blend(q0.hi, q1.hi, q2.hi, q3.hi), out);
        }
        return;
#endif
        const auto c0 = channelsOf(r0[0]), c1 = channelsOf(r0[1]), c2 = channelsOf(r1[0]),
                   c3 = channelsOf(r1[1]);
        if constexpr (std::is_same_v<P, PixelFloat>) {
            const double ax = double(fx) / 65536.0, ay = double(fy) / 65536.0;
            const double w0 = (1.0 - ax) * (1.0 - ay), w1 = ax * (1.0 - ay), w2 = (1.0 - ax) * ay,
                         w3 = ax * ay;
            auto at = [&](std::size_t k) noexcept {
                return float(0.0 + w0 * double(c0[k]) + w1 * double(c1[k]) + w2 * double(c2[k]) +
                             w3 * double(c3[k]));
            };
            out.alpha = at(0);
            out.red = at(1);
            out.green = at(2);
            out.blue = at(3);
        } else {
            // The same integer sums as below, across first (below 2^32 at both
            // depths) and then down.
            const uint32_t gx = uint32_t(fx), gy = uint32_t(fy), hx = 65536 - gx, hy = 65536 - gy;
            using C = typename PixelTraits<P>::Channel;
            auto at = [&](std::size_t k) noexcept {
                const uint32_t top = hx * c0[k] + gx * c1[k];
                const uint32_t bottom = hx * c2[k] + gx * c3[k];
                return C((uint64_t(hy) * top + uint64_t(gy) * bottom + (uint64_t(1) << 31)) >> 32);
            };
            // Channel by channel: a pixel assembled in memory and read back whole
            // stalls the store buffer.
            out.alpha = at(0);
            out.red = at(1);
            out.green = at(2);
            out.blue = at(3);
        }
        return;
    }
    bilinearAtEdge(w, x, y, out);
}

// Samplers run once a pixel: a valid handle is taken as it is, the full check
// (and its report) only when it is not one of the host's.
Command::State* samplerStateOf(KxEffectRef ref) noexcept {
    if (ref && ref->magic == InstanceMagic) return ref->state;
    return stateOf(ref);
}

template <class P>
KxErr sampleGuard(Command::State* s, const SampleBlock* block, P* out, const char* op) {
    if (!block || !out || !block->sourceWorld) {
        if (s) s->violation(std::string(op) + ": null block, source world or output pixel");
        return ErrHostBadArgument;
    }
    return depthMatches<P>(s, block->sourceWorld, op) ? 0 : ErrHostBadArgument;
}

// The common call, from a command without a call log or a fault rule for the
// sampler, with a world of the suite's depth: nothing to record or inject, so it
// goes straight to the pixels.
#if defined(__ELF__)
#define SIMHOST_SAMPLER_TLS [[gnu::tls_model("initial-exec")]]
#else
#define SIMHOST_SAMPLER_TLS
#endif

// The last world record this thread's sampler of one depth accepted. Looking up
// a world's depth costs more than the sample; a frame samples one world.
struct AcceptedWorld {
    const World* world;
    const void* data;
    const void* hostData;
    int32_t width, height, rowBytes;
};

template <class P>
[[gnu::always_inline]] inline bool depthAccepted(const World* w) noexcept {
    SIMHOST_SAMPLER_TLS static thread_local AcceptedWorld last{};
    if (w == last.world && w->data == last.data && w->hostData == last.hostData &&
        w->width == last.width && w->height == last.height && w->rowBytes == last.rowBytes)
        return true;
    const std::optional<Depth> d = Image::depthOf(w);
    if (d && *d != PixelTraits<P>::depth) return false;
    last = AcceptedWorld{w, w->data, w->hostData, w->width, w->height, w->rowBytes};
    return true;
}

template <class P>
[[gnu::always_inline]] inline bool plainSample(const Command::State* s, const SampleBlock* block, const P* out, Op op) noexcept {
    if (!s || s->command->log || s->armed[size_t(op)] || !block || !out || !block->sourceWorld)
        return false;
    return depthAccepted<P>(block->sourceWorld);
}

// Everything else: recorded, faults injected, arguments checked and reported.
// Kept out of line so that the common call saves few registers.
template <class P>
[[gnu::noinline]] KxErr subpixelSampleChecked(Command::State* s, KxFixed x, KxFixed y, const SampleBlock* block,
                                              P* out) {
    Trace t(s, "subpixelSample", true);
    if (t.on()) t.arg("x", x).arg("y", y).arg("depth", depthName(PixelTraits<P>::depth)).pixel();
    if (!s) {
        t.result(ErrHostBadArgument);
        return ErrHostBadArgument;
    }
    KxErr code = s->injected(Op::SubpixelSample);
    if (code == 0) code = sampleGuard(s, block, out, "subpixelSample");
    if (code == 0) bilinear(*block->sourceWorld, x, y, *out);
    if (t.on() && code == 0) logOut(t, *out);
    t.result(code);
    return code;
}

template <class P>
KxErr subpixelSample(KxEffectRef ref, KxFixed x, KxFixed y, const SampleBlock* block, P* out) {
    Command::State* s = samplerStateOf(ref);
    if (plainSample(s, block, out, Op::SubpixelSample)) [[likely]] {
        bilinear(*block->sourceWorld, x, y, *out);
        return 0;
    }
    return subpixelSampleChecked(s, x, y, block, out);
}

// The table for `world` if this command has made one, without taking a lock.
template <class P>
Sat<P>* findSat(Command::State& s, const World& world) noexcept {
    const int n = s.satSlotCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const auto& slot = s.satSlots[std::size_t(i)];
        if (slot.data.load(std::memory_order_acquire) == world.data &&
            slot.sat->depth == PixelTraits<P>::depth) {
            auto* t = static_cast<Sat<P>*>(slot.sat);
            if (t->describes(world)) return t;
        }
    }
    return nullptr;
}

// The table for `world`, made at the first area sample of it in this command and
// shared by every thread after; its tiles are built as samples reach them.
template <class P>
Sat<P>* satFor(Command::State& s, const World& world) {
    if (Sat<P>* t = findSat<P>(s, world)) return t;
    std::lock_guard lock(s.satMutex);
    for (auto& owned : s.satOwned)
        if (owned->depth == PixelTraits<P>::depth) {
            auto* t = static_cast<Sat<P>*>(owned.get());
            if (t->describes(world)) return t;
        }
    auto made = std::make_unique<Sat<P>>(world, satBuffers(s));
    Sat<P>* raw = made.get();
    s.satOwned.push_back(std::move(made));
    const int m = s.satSlotCount.load(std::memory_order_relaxed);
    if (m < int(s.satSlots.size())) {
        s.satSlots[std::size_t(m)].sat = raw;
        s.satSlots[std::size_t(m)].data.store(world.data, std::memory_order_release);
        s.satSlotCount.store(m + 1, std::memory_order_release);
    }
    return raw;
}

template <class P>
[[gnu::noinline]] KxErr areaSampleChecked(Command::State* s, KxFixed x, KxFixed y, const SampleBlock* block,
                                          P* out) {
    Trace t(s, "areaSample", true);
    if (t.on()) {
        t.arg("x", x).arg("y", y).arg("depth", depthName(PixelTraits<P>::depth)).pixel();
        if (block) t.arg("xRadius", block->xRadius).arg("yRadius", block->yRadius).arg("area", block->area);
    }
    const KxErr code = guarded(s, "areaSample", [&]() -> KxErr {
        if (!s) return ErrHostBadArgument;
        if (const KxErr f = s->injected(Op::AreaSample)) return f;
        if (const KxErr g = sampleGuard(s, block, out, "areaSample")) return g;
        if (block->xRadius < 0 || block->yRadius < 0) {
            s->violation("areaSample: negative radius");
            return ErrHostBadArgument;
        }
        const int64_t rx = std::max<int64_t>(block->xRadius, 1), ry = std::max<int64_t>(block->yRadius, 1);
        if (!smallBoxMean(*block->sourceWorld, x, y, rx, ry, *out)) satFor<P>(*s, *block->sourceWorld)->mean(x, y, rx, ry, *out);
        return 0;
    });
    if (t.on() && code == 0) logOut(t, *out);
    t.result(code);
    return code;
}

template <class P>
KxErr areaSample(KxEffectRef ref, KxFixed x, KxFixed y, const SampleBlock* block, P* out) {
    Command::State* s = samplerStateOf(ref);
    // A zero radius is the limit of an ever thinner box: the smallest step.
    if (plainSample(s, block, out, Op::AreaSample) && block->xRadius >= 0 && block->yRadius >= 0) [[likely]] {
        const int64_t rx = std::max<int64_t>(block->xRadius, 1), ry = std::max<int64_t>(block->yRadius, 1);
        if (smallBoxMean(*block->sourceWorld, x, y, rx, ry, *out)) return 0;
        if (Sat<P>* table = findSat<P>(*s, *block->sourceWorld)) {
            table->mean(x, y, rx, ry, *out);
            return 0;
        }
    }
    return areaSampleChecked(s, x, y, block, out);
}

// ------------------------------------------------------------------- tables

const IterateSuite8 TheIterate8 = {&iterateWorld<Pixel8>};
const IterateSuite16 TheIterate16 = {&iterateWorld<Pixel16>};
const IterateSuiteFloat TheIterateFloat = {&iterateWorld<PixelFloat>};

SamplingSuite8 makeSampling8() {
    return SamplingSuite8{samplingTrap(Depth::Bits8), &subpixelSample<Pixel8>, &areaSample<Pixel8>};
}
SamplingSuite16 makeSampling16() {
    return SamplingSuite16{samplingTrap(Depth::Bits16), &subpixelSample<Pixel16>,
                           &areaSample<Pixel16>};
}
SamplingSuiteFloat makeSamplingFloat() {
    return SamplingSuiteFloat{samplingTrap(Depth::Float), &subpixelSample<PixelFloat>,
                              &areaSample<PixelFloat>};
}

} // namespace

const void* iterateSuite(Depth depth) noexcept {
    switch (depth) {
    case Depth::Bits8: return &TheIterate8;
    case Depth::Bits16: return &TheIterate16;
    case Depth::Float: return &TheIterateFloat;
    }
    return nullptr;
}

const void* samplingSuite(Depth depth) noexcept {
    static const SamplingSuite8 s8 = makeSampling8();
    static const SamplingSuite16 s16 = makeSampling16();
    static const SamplingSuiteFloat sf = makeSamplingFloat();
    switch (depth) {
    case Depth::Bits8: return &s8;
    case Depth::Bits16: return &s16;
    case Depth::Float: return &sf;
    }
    return nullptr;
}

} // namespace simhost::detail
