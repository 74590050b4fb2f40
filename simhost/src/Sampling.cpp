// The per-depth sampling suites: the bilinear and area samplers, one template
// per operation instantiated for the three pixel types, built for the vector
// unit chosen once per process.
#include "AreaTable.h"
#include "PixelSuites.h"
#include "Simd.h"
#include "State.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace simhost::detail {

namespace {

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

// All four neighbours inside: the weights of (x, y) / 65536 applied to the four
// pixels, four channels at once in doubles. Float: the same operations in the
// same order as bilinearAtEdge. Integers: every intermediate is an integer below
// 2^49, so doubles hold the integer sums exactly and the result is the same
// rounding to nearest. Returns 0, so that the sampler can end with the call.
template <class P>
[[gnu::always_inline]] inline KxErr bilinearSse2(const P* r0, const P* r1, int32_t fx, int32_t fy, P& out) noexcept {
    using namespace simd;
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
        storeQuad(Quad{blend(q0.lo, q1.lo, q2.lo, q3.lo), blend(q0.hi, q1.hi, q2.hi, q3.hi)}, out);
    } else {
        const __m128d gx = _mm_set1_pd(double(fx)), gy = _mm_set1_pd(double(fy)),
                      hx = _mm_set1_pd(65536.0 - double(fx)), hy = _mm_set1_pd(65536.0 - double(fy));
        const __m128d half = _mm_set1_pd(2147483648.0), unit = _mm_set1_pd(1.0 / 4294967296.0);
        auto blend = [&](__m128d a, __m128d b, __m128d c, __m128d d) noexcept {
            const __m128d top = _mm_add_pd(_mm_mul_pd(hx, a), _mm_mul_pd(gx, b));
            const __m128d bottom = _mm_add_pd(_mm_mul_pd(hx, c), _mm_mul_pd(gx, d));
            return _mm_mul_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(hy, top), _mm_mul_pd(gy, bottom)), half), unit);
        };
        storeQuad(Quad{blend(q0.lo, q1.lo, q2.lo, q3.lo), blend(q0.hi, q1.hi, q2.hi, q3.hi)}, out);
    }
    return 0;
}

// The same sums with one pixel to a vector. Out of line (its own instruction
// set), reached by a jump at the end of the sampler.
template <class P>
[[gnu::target("avx2"), gnu::noinline]] KxErr bilinearAvx2(const P* r0, const P* r1, int32_t fx, int32_t fy,
                                                          P& out) noexcept {
    using namespace simd;
    const __m256d a = wideOf(r0[0]), b = wideOf(r0[1]), c = wideOf(r1[0]), d = wideOf(r1[1]);
    if constexpr (std::is_same_v<P, PixelFloat>) {
        const double ax = double(fx) / 65536.0, ay = double(fy) / 65536.0;
        __m256d acc = _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(_mm256_set1_pd((1.0 - ax) * (1.0 - ay)), a));
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd(ax * (1.0 - ay)), b));
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd((1.0 - ax) * ay), c));
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd(ax * ay), d));
        storeWide(acc, out);
    } else {
        const __m256d gx = _mm256_set1_pd(double(fx)), gy = _mm256_set1_pd(double(fy));
        const __m256d hx = _mm256_set1_pd(65536.0 - double(fx)), hy = _mm256_set1_pd(65536.0 - double(fy));
        const __m256d top = _mm256_add_pd(_mm256_mul_pd(hx, a), _mm256_mul_pd(gx, b));
        const __m256d bottom = _mm256_add_pd(_mm256_mul_pd(hx, c), _mm256_mul_pd(gx, d));
        const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(hy, top), _mm256_mul_pd(gy, bottom)),
                                          _mm256_set1_pd(2147483648.0));
        storeWide(_mm256_mul_pd(sum, _mm256_set1_pd(1.0 / 4294967296.0)), out);
    }
    return 0;
}

// The instruction set a sampler is built for; the suite table holds one.
struct Sse2 {
    template <class P>
    [[gnu::always_inline]] static KxErr bilinear(const P* r0, const P* r1, int32_t fx, int32_t fy, P& out) noexcept {
        return bilinearSse2(r0, r1, fx, fy, out);
    }
};
struct Avx2 {
    template <class P>
    [[gnu::always_inline]] static KxErr bilinear(const P* r0, const P* r1, int32_t fx, int32_t fy, P& out) noexcept {
        return bilinearAvx2(r0, r1, fx, fy, out);
    }
};

// The last world record this thread's sampler of one depth accepted, with what
// a sample needs of it. Looking up a world's depth costs more than the sample;
// a frame samples one world.
struct AcceptedWorld {
    const World* world;
    const unsigned char* data;
    const void* hostData;
    int64_t rowBytes;
    uint64_t size; // width and height as they lie in the record, compared at once
    int32_t width, height;
    // One less than the width and the height (0 for an empty world): columns
    // and rows below these have a neighbour to the right and below.
    uint32_t lastX, lastY;
    // The width and height as 16.16 edges; 0 for a world without pixels, so
    // that every box over it is empty.
    int64_t widthFixed, heightFixed;
};

inline uint64_t sizeOf(const World& w) noexcept {
    static_assert(offsetof(World, height) == offsetof(World, width) + sizeof(int32_t));
    uint64_t size;
    std::memcpy(&size, &w.width, sizeof size);
    return size;
}

#if defined(__ELF__)
#define SIMHOST_SAMPLER_TLS [[gnu::tls_model("initial-exec")]]
#else
#define SIMHOST_SAMPLER_TLS
#endif

template <class P>
struct LastAccepted {
    SIMHOST_SAMPLER_TLS static thread_local AcceptedWorld world;
};
template <class P>
SIMHOST_SAMPLER_TLS thread_local AcceptedWorld LastAccepted<P>::world{};

// A world not seen last: accepted unless the host knows it as another depth.
template <class P>
[[gnu::noinline]] const AcceptedWorld* acceptWorld(const World* w) noexcept {
    const std::optional<Depth> d = Image::depthOf(w);
    if (d && *d != PixelTraits<P>::depth) return nullptr;
    AcceptedWorld& last = LastAccepted<P>::world;
    last = AcceptedWorld{w,
                         static_cast<const unsigned char*>(w->data),
                         w->hostData,
                         w->rowBytes,
                         sizeOf(*w),
                         w->width,
                         w->height,
                         uint32_t(std::max(w->width, 1) - 1),
                         uint32_t(std::max(w->height, 1) - 1),
                         0,
                         0};
    if (w->width > 0 && w->height > 0 && w->data) {
        last.widthFixed = int64_t(w->width) << 16;
        last.heightFixed = int64_t(w->height) << 16;
    }
    return &last;
}

// The world this thread accepted last, if `w` still describes it.
template <class P>
[[gnu::always_inline]] inline const AcceptedWorld* lastAccepted(const World* w) noexcept {
    const AcceptedWorld& last = LastAccepted<P>::world;
    if (w == last.world && w->data == last.data && w->hostData == last.hostData && sizeOf(*w) == last.size &&
        w->rowBytes == last.rowBytes) [[likely]]
        return &last;
    return nullptr;
}

// The common call, from a command without a call log or a fault rule for the
// sampler, with a world of the suite's depth: nothing to record or inject, so it
// goes straight to the pixels.
template <class P>
[[gnu::always_inline]] inline bool plainCall(KxEffectRef ref, const SampleBlock* block, const P* out, Op op) noexcept {
    if (!ref || ref->magic != InstanceMagic) return false;
    const Command::State* s = ref->state;
    return !s->command->log && !s->armed[size_t(op)] && block && out && block->sourceWorld;
}

// The accepted world of a plain call that this thread has seen last, else null.
template <class P>
[[gnu::always_inline]] inline const AcceptedWorld* plainSample(KxEffectRef ref, const SampleBlock* block, const P* out,
                                                               Op op) noexcept {
    return plainCall(ref, block, out, op) ? lastAccepted<P>(block->sourceWorld) : nullptr;
}

// The same for any call, accepting a world not seen last; the slow paths use it.
template <class P>
const AcceptedWorld* plainSampleAnyWorld(KxEffectRef ref, const SampleBlock* block, const P* out, Op op) noexcept {
    if (!plainCall(ref, block, out, op)) return nullptr;
    if (const AcceptedWorld* w = lastAccepted<P>(block->sourceWorld)) return w;
    return acceptWorld<P>(block->sourceWorld);
}

template <class P>
[[gnu::always_inline]] inline const P* pixelIn(const AcceptedWorld& w, int32_t x, int32_t y) noexcept {
    return reinterpret_cast<const P*>(w.data + int64_t(y) * w.rowBytes) + x;
}

// Any position: the fast sums inside, the edge rules beyond.
template <class P>
void bilinear(const World& w, KxFixed x, KxFixed y, P& out) noexcept {
    const int64_t x0 = x >> 16, y0 = y >> 16;
    if (x0 >= 0 && y0 >= 0 && x0 + 1 < w.width && y0 + 1 < w.height) {
        const P* r0 = pixelAt<P>(w, x0, y0);
        const P* r1 = pixelAt<P>(w, x0, y0 + 1);
        bilinearSse2(r0, r1, x & 0xFFFF, y & 0xFFFF, out);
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

// A call the fast path below leaves: a world not seen last, or a call to check,
// record or fail.
template <class P>
[[gnu::noinline]] KxErr subpixelSampleSlow(KxEffectRef ref, KxFixed x, KxFixed y, const SampleBlock* block, P* out) {
    if (plainSampleAnyWorld(ref, block, out, Op::SubpixelSample)) {
        bilinear(*block->sourceWorld, x, y, *out);
        return 0;
    }
    return subpixelSampleChecked(samplerStateOf(ref), x, y, block, out);
}

template <class P>
[[gnu::noinline]] KxErr bilinearAtEdgeCall(const World& w, KxFixed x, KxFixed y, P& out) noexcept {
    bilinearAtEdge(w, x, y, out);
    return 0;
}

// Every way out of the common call is a jump, so that it needs no stack frame.
template <class P, class Isa>
KxErr subpixelSample(KxEffectRef ref, KxFixed x, KxFixed y, const SampleBlock* block, P* out) {
    const AcceptedWorld* w = plainSample(ref, block, out, Op::SubpixelSample);
    if (!w) [[unlikely]]
        return subpixelSampleSlow(ref, x, y, block, out);
    const int32_t x0 = x >> 16, y0 = y >> 16; // floor, also for negative positions
    // 0 <= x0 < width - 1 in one unsigned test.
    if (uint32_t(x0) >= w->lastX || uint32_t(y0) >= w->lastY) [[unlikely]]
        return bilinearAtEdgeCall(*block->sourceWorld, x, y, *out);
    const P* r0 = pixelIn<P>(*w, x0, y0);
    const P* r1 = reinterpret_cast<const P*>(reinterpret_cast<const unsigned char*>(r0) + w->rowBytes);
    return Isa::bilinear(r0, r1, x & 0xFFFF, y & 0xFFFF, *out);
}

// The table for `world` if this command has made one, without taking a lock.
template <class P>
AreaTable<P>* findAreaTable(Command::State& s, const World& world) noexcept {
    const int n = s.areaTableCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const auto& slot = s.areaTableSlots[std::size_t(i)];
        if (slot.data.load(std::memory_order_acquire) == world.data &&
            slot.table->depth == PixelTraits<P>::depth) {
            auto* t = static_cast<AreaTable<P>*>(slot.table);
            if (t->describes(world)) return t;
        }
    }
    return nullptr;
}

// The table for `world`, made at the first area sample of it in this command and
// shared by every thread after; its tiles are built as samples reach them.
template <class P>
AreaTable<P>* areaTableFor(Command::State& s, const World& world) {
    if (AreaTable<P>* t = findAreaTable<P>(s, world)) return t;
    std::lock_guard lock(s.areaTableMutex);
    for (auto& owned : s.areaTablesOwned)
        if (owned->depth == PixelTraits<P>::depth) {
            auto* t = static_cast<AreaTable<P>*>(owned.get());
            if (t->describes(world)) return t;
        }
    auto made = std::make_unique<AreaTable<P>>(world, areaTableBuffers(s));
    AreaTable<P>* raw = made.get();
    s.areaTablesOwned.push_back(std::move(made));
    const int m = s.areaTableCount.load(std::memory_order_relaxed);
    if (m < int(s.areaTableSlots.size())) {
        s.areaTableSlots[std::size_t(m)].table = raw;
        s.areaTableSlots[std::size_t(m)].data.store(world.data, std::memory_order_release);
        s.areaTableCount.store(m + 1, std::memory_order_release);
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
        if (!smallBoxMean(*block->sourceWorld, x, y, rx, ry, *out)) areaTableFor<P>(*s, *block->sourceWorld)->mean(x, y, rx, ry, *out);
        return 0;
    });
    if (t.on() && code == 0) logOut(t, *out);
    t.result(code);
    return code;
}

// ------------------------------------------------------------ small boxes

// A box that covers at most 4 x 4 pixels, the common case at high quality: its
// first pixel, and the overlaps of its columns and rows with the box in 1/65536
// of a pixel, as smallBoxMean works them out.
struct SmallBox {
    const unsigned char* row0; // the first row's first pixel
    int64_t rowBytes;
    int nx, ny;
    double wx[4], wy[4];
};

enum class BoxKind { Small, Empty, Large };

// One axis, with edges clipped as the area table clips them: pixel i covers
// [i, i + 1) in 16.16.
[[gnu::always_inline]] inline BoxKind smallAxis(int64_t centre, int64_t radius, int64_t sizeFixed, int64_t& first,
                                                int& n, double (&w)[4]) noexcept {
    const int64_t lo = std::max<int64_t>(centre - radius + 0x8000, 0);
    const int64_t hi = std::min<int64_t>(centre + radius + 0x8000, sizeFixed);
    if (hi <= lo) return BoxKind::Empty;
    first = lo >> 16;
    const int64_t cut = (first + 1) << 16;
    if (hi <= cut + 0x10000) { // one or two pixels: the common case, without a loop
        n = hi > cut ? 2 : 1;
        w[0] = double(std::min(hi, cut) - lo);
        w[1] = double(hi - cut);
        return BoxKind::Small;
    }
    n = int(((hi - 1) >> 16) - first + 1);
    if (n > 4) return BoxKind::Large;
    for (int k = 0; k < n; ++k)
        w[k] = double(std::min(hi, (first + k + 1) << 16) - std::max(lo, (first + k) << 16));
    return BoxKind::Small;
}

template <class P>
[[gnu::always_inline]] inline BoxKind smallBoxOf(const AcceptedWorld& w, KxFixed x, KxFixed y, int64_t rx,
                                                 int64_t ry, SmallBox& b) noexcept {
    int64_t col = 0, row = 0;
    const BoxKind kx = smallAxis(x, rx, w.widthFixed, col, b.nx, b.wx);
    if (kx != BoxKind::Small) return kx;
    const BoxKind ky = smallAxis(y, ry, w.heightFixed, row, b.ny, b.wy);
    if (ky != BoxKind::Small) return ky;
    b.row0 = reinterpret_cast<const unsigned char*>(pixelIn<P>(w, int32_t(col), int32_t(row)));
    b.rowBytes = w.rowBytes;
    return BoxKind::Small;
}

// The mean of a small box, exactly as the area table's rules give it. Integer
// channels: each product and sum is an integer below 2^53, exact in doubles in
// any order; the mean rounds to nearest unless it lies within 1e-9 of a rounding
// boundary, where the exact sum in integers decides (false: the caller goes on).
// Float channels: the same operations in the same order as smallBoxMean.
template <class P>
[[gnu::always_inline]] inline bool smallBoxSse2(const AcceptedWorld& w, KxFixed x, KxFixed y, int64_t rx, int64_t ry,
                                                P& out) noexcept {
    using namespace simd;
    SmallBox b;
    const BoxKind kind = smallBoxOf<P>(w, x, y, rx, ry, b);
    if (kind == BoxKind::Large) return false;
    const double area = 4.0 * double(rx) * double(ry);
    const __m128d inverse = _mm_set1_pd(1.0 / area);
    __m128d lo = _mm_setzero_pd(), hi = _mm_setzero_pd();
    if (kind == BoxKind::Small) {
        const unsigned char* line = b.row0;
        for (int j = 0; j < b.ny; ++j, line += b.rowBytes) {
            const P* r = reinterpret_cast<const P*>(line);
            __m128d rl = _mm_setzero_pd(), rh = _mm_setzero_pd();
            for (int i = 0; i < b.nx; ++i) {
                const Quad q = quadOf(r[i]);
                const __m128d wi = _mm_set1_pd(b.wx[i]);
                rl = _mm_add_pd(rl, _mm_mul_pd(wi, q.lo));
                rh = _mm_add_pd(rh, _mm_mul_pd(wi, q.hi));
            }
            const __m128d wj = _mm_set1_pd(b.wy[j]);
            lo = _mm_add_pd(lo, _mm_mul_pd(wj, rl));
            hi = _mm_add_pd(hi, _mm_mul_pd(wj, rh));
        }
    }
    if constexpr (std::is_same_v<P, PixelFloat>) {
        storeQuad(Quad{_mm_mul_pd(lo, inverse), _mm_mul_pd(hi, inverse)}, out);
        return true;
    } else {
        const __m128d half = _mm_set1_pd(0.5);
        const __m128d tLo = _mm_add_pd(_mm_mul_pd(lo, inverse), half), tHi = _mm_add_pd(_mm_mul_pd(hi, inverse), half);
        __m128i r;
        if (!roundedMeans(tLo, tHi, r)) return false;
        storeInts(r, out);
        return true;
    }
}

template <class P>
[[gnu::target("avx2"), gnu::always_inline]] inline bool smallBoxAvx2(const AcceptedWorld& w, KxFixed x, KxFixed y,
                                                                     int64_t rx, int64_t ry, P& out) noexcept {
    using namespace simd;
    SmallBox b;
    const BoxKind kind = smallBoxOf<P>(w, x, y, rx, ry, b);
    if (kind == BoxKind::Large) return false;
    const double area = 4.0 * double(rx) * double(ry);
    const __m256d inverse = _mm256_set1_pd(1.0 / area);
    __m256d sum = _mm256_setzero_pd();
    if (kind == BoxKind::Small) {
        // (No lambda: it would not share this function's instruction set.)
        const unsigned char* line = b.row0;
        if (b.nx <= 2 && b.ny <= 2) [[likely]] {
            // The loop below unrolled, the same operations in the same order.
            const __m256d wx0 = _mm256_set1_pd(b.wx[0]), wx1 = _mm256_set1_pd(b.wx[1]);
            for (int j = 0; j < b.ny; ++j, line += b.rowBytes) {
                const P* r = reinterpret_cast<const P*>(line);
                __m256d row = _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(wx0, wideOf(r[0])));
                if (b.nx == 2) row = _mm256_add_pd(row, _mm256_mul_pd(wx1, wideOf(r[1])));
                sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(b.wy[j]), row));
            }
        } else {
            for (int j = 0; j < b.ny; ++j, line += b.rowBytes) {
                const P* r = reinterpret_cast<const P*>(line);
                __m256d row = _mm256_setzero_pd();
                for (int i = 0; i < b.nx; ++i)
                    row = _mm256_add_pd(row, _mm256_mul_pd(_mm256_set1_pd(b.wx[i]), wideOf(r[i])));
                sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(b.wy[j]), row));
            }
        }
    }
    if constexpr (std::is_same_v<P, PixelFloat>) {
        storeWide(_mm256_mul_pd(sum, inverse), out);
        return true;
    } else {
        const __m256d t = _mm256_add_pd(_mm256_mul_pd(sum, inverse), _mm256_set1_pd(0.5));
        const __m128i r = _mm256_cvttpd_epi32(t);
        const __m256d f = _mm256_sub_pd(t, _mm256_cvtepi32_pd(r));
        const __m256d doubt = _mm256_or_pd(_mm256_cmp_pd(f, _mm256_set1_pd(1e-9), _CMP_LT_OQ),
                                           _mm256_cmp_pd(f, _mm256_set1_pd(1.0 - 1e-9), _CMP_GT_OQ));
        if (_mm256_movemask_pd(doubt) != 0) return false;
        storeInts(r, out);
        return true;
    }
}

// ----------------------------------------------------------- area sampler

// A box larger than 2 x 2 pixels, or a mean next to a rounding boundary: the
// exact sums, from the pixels for a few, else from this command's table.
template <class P>
[[gnu::noinline]] KxErr areaSampleGeneral(KxEffectRef ref, KxFixed x, KxFixed y, const SampleBlock* block, P* out) {
    const int64_t rx = std::max<int64_t>(block->xRadius, 1), ry = std::max<int64_t>(block->yRadius, 1);
    if (smallBoxMean(*block->sourceWorld, x, y, rx, ry, *out)) return 0;
    if (AreaTable<P>* table = findAreaTable<P>(*ref->state, *block->sourceWorld)) {
        table->mean(x, y, rx, ry, *out);
        return 0;
    }
    return areaSampleChecked(samplerStateOf(ref), x, y, block, out);
}

// A call the fast path leaves: a world not seen last, or a call to check,
// record or fail.
template <class P>
[[gnu::noinline]] KxErr areaSampleSlow(KxEffectRef ref, KxFixed x, KxFixed y, const SampleBlock* block, P* out) {
    if (plainSampleAnyWorld(ref, block, out, Op::AreaSample) && block->xRadius >= 0 && block->yRadius >= 0)
        return areaSampleGeneral(ref, x, y, block, out);
    return areaSampleChecked(samplerStateOf(ref), x, y, block, out);
}

// The common call: a box of at most 2 x 2 pixels from a world this thread has
// seen, with no call to make before the pixels. One per instruction set, the
// same lines but for the small box's sums.
template <class P>
KxErr areaSampleSse2(KxEffectRef ref, KxFixed x, KxFixed y, const SampleBlock* block, P* out) {
    const AcceptedWorld* w = plainSample(ref, block, out, Op::AreaSample);
    // A zero radius is the limit of an ever thinner box: the smallest step.
    if (!w || block->xRadius < 0 || block->yRadius < 0) [[unlikely]]
        return areaSampleSlow(ref, x, y, block, out);
    const int64_t rx = std::max<int64_t>(block->xRadius, 1), ry = std::max<int64_t>(block->yRadius, 1);
    if (smallBoxSse2(*w, x, y, rx, ry, *out)) [[likely]]
        return 0;
    return areaSampleGeneral(ref, x, y, block, out);
}

template <class P>
[[gnu::target("avx2")]] KxErr areaSampleAvx2(KxEffectRef ref, KxFixed x, KxFixed y, const SampleBlock* block, P* out) {
    const AcceptedWorld* w = plainSample(ref, block, out, Op::AreaSample);
    if (!w || block->xRadius < 0 || block->yRadius < 0) [[unlikely]]
        return areaSampleSlow(ref, x, y, block, out);
    const int64_t rx = std::max<int64_t>(block->xRadius, 1), ry = std::max<int64_t>(block->yRadius, 1);
    if (smallBoxAvx2(*w, x, y, rx, ry, *out)) [[likely]]
        return 0;
    return areaSampleGeneral(ref, x, y, block, out);
}

template <class P, class Isa>
constexpr auto areaSample = std::is_same_v<Isa, Avx2> ? &areaSampleAvx2<P> : &areaSampleSse2<P>;

// The samplers for the vector unit chosen for this process.
template <class Table, class P>
Table makeSampling(Depth depth) {
    if (simd::level() == simd::Level::Avx2)
        return Table{samplingTrap(depth), &subpixelSample<P, Avx2>, areaSample<P, Avx2>};
    return Table{samplingTrap(depth), &subpixelSample<P, Sse2>, areaSample<P, Sse2>};
}

} // namespace

const void* samplingSuite(Depth depth) noexcept {
    static const auto s8 = makeSampling<SamplingSuite8, Pixel8>(Depth::Bits8);
    static const auto s16 = makeSampling<SamplingSuite16, Pixel16>(Depth::Bits16);
    static const auto sf = makeSampling<SamplingSuiteFloat, PixelFloat>(Depth::Float);
    return tableOf(depth, &s8, &s16, &sf);
}

} // namespace simhost::detail
