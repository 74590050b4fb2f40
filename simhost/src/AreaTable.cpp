#include "AreaTable.h"

#include "Simd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>


namespace simhost::detail {

namespace {

__extension__ typedef unsigned __int128 Wide;

// One axis of the box, clipped to the world, in 16.16 edge coordinates: pixel i
// covers [i, i + 1).
struct Edges {
    int64_t lo, hi;
};

bool clipAxis(int64_t centre, int64_t radius, int64_t size, Edges& e) noexcept {
    e.lo = std::max<int64_t>(centre - radius + 0x8000, 0);
    e.hi = std::min<int64_t>(centre + radius + 0x8000, size << 16);
    return e.lo < e.hi;
}

// The entries one axis of a box [a, b) inside a tile reads, with their weights in
// 1/65536: the integral up to an edge is the blend of the entries on either side
// of it, and the box is the integral up to b less that up to a. Entries that
// coincide are merged and those of weight 0 dropped, so a small box reads few.
struct Axis {
    int n = 0;
    std::array<int64_t, 4> index{};
    std::array<int64_t, 4> weight{};
    void add(int64_t i, int64_t w) noexcept {
        if (w == 0) return;
        index[std::size_t(n)] = i;
        weight[std::size_t(n++)] = w;
    }
};

[[gnu::always_inline]] inline Axis axisOf(int64_t a, int64_t b) noexcept {
    const int64_t ea = a >> 16, fa = a & 0xFFFF, eb = b >> 16, fb = b & 0xFFFF;
    Axis axis;
    if (eb == ea) { // both edges between the same two entries
        axis.add(ea, fa - fb);
        axis.add(ea + 1, fb - fa);
    } else if (eb == ea + 1) { // one entry between them
        axis.add(ea, fa - 65536);
        axis.add(eb, 65536 - fa - fb);
        axis.add(eb + 1, fb);
    } else {
        axis.add(ea, fa - 65536);
        axis.add(ea + 1, -fa);
        axis.add(eb, 65536 - fb);
        axis.add(eb + 1, fb);
    }
    return axis;
}

constexpr int64_t TileEdgeFixed = int64_t(TileSize) << 16;


// floor(n / d + 1/2), clamped to `top`, in integers.
template <class C>
C exactMean(Wide n, Wide d, uint64_t top) noexcept {
    const Wide q = (2 * n + d) / (2 * d);
    return C(q > top ? top : uint64_t(q));
}

// floor(n / d + 1/2) next to a rounding boundary, from a guess within one:
// products instead of a division while they fit in 64 bits.
template <class C>
C nearMean(uint64_t n, Wide d, double guess, uint64_t top) noexcept {
    if (d >> 40 || n >> 60) return exactMean<C>(Wide(n), d, top);
    const auto dd = uint64_t(d);
    auto r = uint64_t(guess);
    if (r > 0 && (2 * r - 1) * dd > 2 * n) --r;
    else if ((2 * r + 1) * dd <= 2 * n) ++r;
    return C(std::min(r, top));
}

} // namespace

// ------------------------------------------------------------- buffer cache

std::unique_ptr<std::byte[]> AreaTableBuffers::take(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        for (auto it = free_.begin(); it != free_.end(); ++it)
            if (it->first >= bytes && it->first <= bytes + bytes / 4) {
                std::unique_ptr<std::byte[]> b = std::move(it->second);
                free_.erase(it);
                return b;
            }
    }
    return std::unique_ptr<std::byte[]>(new std::byte[bytes]);
}

void AreaTableBuffers::give(std::unique_ptr<std::byte[]> buffer, std::size_t bytes) noexcept {
    if (!buffer) return;
    try {
        std::lock_guard lock(mutex_);
        free_.emplace_back(bytes, std::move(buffer));
        // A few frames' worth; the oldest goes first.
        if (free_.size() > 4) free_.erase(free_.begin());
    } catch (...) {
    }
}

// ------------------------------------------------------------------ tables

template <class P>
AreaTable<P>::AreaTable(const World& world, AreaTableBuffers& buffers)
    : data_(static_cast<const unsigned char*>(world.data)), width_(world.width), height_(world.height),
      rowBytes_(world.rowBytes), tilesX_(0), tilesY_(0) {
    depth = PixelTraits<P>::depth;
    if (width_ <= 0 || height_ <= 0 || !data_) return;
    tilesX_ = (width_ + TileSize - 1) >> TileShift;
    tilesY_ = (height_ + TileSize - 1) >> TileShift;
    const auto tiles = std::size_t(tilesX_) * std::size_t(tilesY_);
    entries = tiles * std::size_t(TileEdge * TileEdge * 4) * sizeof(Entry);
    sums = buffers.take(entries);
    state_ = std::make_unique<std::atomic<uint8_t>[]>(tiles);
}

template <class P>
bool AreaTable<P>::describes(const World& world) const noexcept {
    return data_ == world.data && width_ == world.width && height_ == world.height &&
           rowBytes_ == world.rowBytes;
}

// Entry (ex, ey) of a tile holds, per channel, the sum of its pixels left of
// column ex and above row ey. Returns true when a float tile holds a value
// that is not finite: its sums say nothing, and the box is summed pixel by pixel.
template <class P>
[[gnu::noinline]] bool AreaTable<P>::build(int64_t tx, int64_t ty, Entry* t) const noexcept {
    const int64_t x0 = tx << TileShift, y0 = ty << TileShift;
    const int64_t tw = std::min<int64_t>(TileSize, width_ - x0), th = std::min<int64_t>(TileSize, height_ - y0);
    constexpr std::size_t Row = std::size_t(TileEdge) * 4;
    std::fill_n(t, std::size_t(tw + 1) * 4, Entry(0));
    for (int64_t ly = 0; ly < th; ++ly) {
        const P* px = pixel(x0, y0 + ly);
        Entry* e = t + std::size_t(ly + 1) * Row;
        const Entry* above = e - Row;
        for (std::size_t k = 0; k < 4; ++k) e[k] = 0;
        // Running sums in named locals: kept in an array they go through memory.
        Entry a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (int64_t lx = 0; lx < tw; ++lx) {
            const auto c = channelsOf(px[lx]);
            Entry* o = e + std::size_t(lx + 1) * 4;
            const Entry* u = above + std::size_t(lx + 1) * 4;
            a0 += Entry(c[0]);
            a1 += Entry(c[1]);
            a2 += Entry(c[2]);
            a3 += Entry(c[3]);
            o[0] = u[0] + a0;
            o[1] = u[1] + a1;
            o[2] = u[2] + a2;
            o[3] = u[3] + a3;
        }
    }
    if constexpr (std::is_same_v<P, PixelFloat>) {
        // A value that is not finite leaves every later running sum not finite.
        const Entry* last = t + std::size_t(th) * Row + std::size_t(tw) * 4;
        for (std::size_t k = 0; k < 4; ++k)
            if (!std::isfinite(last[k])) return true;
    }
    return false;
}

template <class P>
[[gnu::always_inline]] inline const typename AreaTable<P>::Entry* AreaTable<P>::tile(int64_t tx, int64_t ty, bool& direct) noexcept {
    const int64_t index = ty * tilesX_ + tx;
    std::atomic<uint8_t>& st = state_[std::size_t(index)];
    Entry* t = reinterpret_cast<Entry*>(sums.get()) + std::size_t(index) * std::size_t(TileEdge * TileEdge * 4);
    uint8_t s = st.load(std::memory_order_acquire);
    if (s < Ready) [[unlikely]] {
        uint8_t expected = Empty;
        if (st.compare_exchange_strong(expected, Building, std::memory_order_acquire)) {
            s = build(tx, ty, t) ? Direct : Ready;
            st.store(s, std::memory_order_release);
        } else {
            // Another thread is building it: a tile takes microseconds.
            while ((s = st.load(std::memory_order_acquire)) == Building) std::this_thread::yield();
        }
    }
    direct = s == Direct;
    return t;
}

// Calls f(tile, x axis, y axis) for every tile the clipped box touches, and
// direct(tile x, tile y, local box) for float tiles summed pixel by pixel.
template <class P>
template <class F, class D>
[[gnu::always_inline]] inline void AreaTable<P>::forTiles(const int64_t (&box)[4], F&& f, D&& direct) noexcept {
    constexpr int64_t Shift = 16 + TileShift;
    for (int64_t ty = box[2] >> Shift; ty <= (box[3] - 1) >> Shift; ++ty) {
        const int64_t oy = ty << Shift;
        const int64_t ay = std::max<int64_t>(box[2] - oy, 0), by = std::min(box[3] - oy, TileEdgeFixed);
        const Axis wy = axisOf(ay, by);
        for (int64_t tx = box[0] >> Shift; tx <= (box[1] - 1) >> Shift; ++tx) {
            const int64_t ox = tx << Shift;
            const int64_t ax = std::max<int64_t>(box[0] - ox, 0), bx = std::min(box[1] - ox, TileEdgeFixed);
            bool isDirect = false;
            const Entry* t = tile(tx, ty, isDirect);
            if (isDirect) direct(tx, ty, ax, bx, ay, by);
            else f(t, axisOf(ax, bx), wy);
        }
    }
}

template <class P>
void AreaTable<P>::mean(KxFixed x, KxFixed y, int64_t rx, int64_t ry, P& out) noexcept {
    using Channel = typename PixelTraits<P>::Channel;
    constexpr bool IsFloat = std::is_same_v<P, PixelFloat>;
    // Sums in 2^-32 of a pixel's area times the channel value: doubles first;
    // integer channels whose rounding they leave in doubt are summed again exactly.
    std::array<double, 4> sum{};
    Edges ex{}, ey{};
    const bool inside = tilesX_ > 0 && clipAxis(x, rx, width_, ex) && clipAxis(y, ry, height_, ey);
    const int64_t box[4] = {ex.lo, ex.hi, ey.lo, ey.hi};
    int terms = 0;
    __m128d sumLo = _mm_setzero_pd(), sumHi = _mm_setzero_pd();
    if (inside) {
        forTiles(
            box,
            [&](const Entry* t, const Axis& wx, const Axis& wy) noexcept {
                terms += wx.n;
                // Down each column (exact in doubles: below 2^45), then across.
                for (int c = 0; c < wx.n; ++c) {
                    __m128d downLo = _mm_setzero_pd(), downHi = _mm_setzero_pd();
                    for (int r = 0; r < wy.n; ++r) {
                        const __m128d wr = _mm_set1_pd(double(wy.weight[std::size_t(r)]));
                        const Entry* e = t + std::size_t(wy.index[std::size_t(r)] * TileEdge + wx.index[std::size_t(c)]) * 4;
                        const simd::Quad q = simd::quadOf(e);
                        const __m128d lo = q.lo, hi = q.hi;
                        downLo = _mm_add_pd(downLo, _mm_mul_pd(wr, lo));
                        downHi = _mm_add_pd(downHi, _mm_mul_pd(wr, hi));
                    }
                    const __m128d wc = _mm_set1_pd(double(wx.weight[std::size_t(c)]));
                    sumLo = _mm_add_pd(sumLo, _mm_mul_pd(wc, downLo));
                    sumHi = _mm_add_pd(sumHi, _mm_mul_pd(wc, downHi));
                }
            },
            [&](int64_t tx, int64_t ty, int64_t ax, int64_t bx, int64_t ay, int64_t by) noexcept {
                // Pixel by pixel, each weighted by its overlap with the box.
                for (int64_t j = ay >> 16; j <= (by - 1) >> 16; ++j) {
                    const double wj = double(std::min(by, (j + 1) << 16) - std::max(ay, j << 16));
                    for (int64_t i = ax >> 16; i <= (bx - 1) >> 16; ++i) {
                        const double wi = double(std::min(bx, (i + 1) << 16) - std::max(ax, i << 16));
                        const auto c = channelsOf(*pixel((tx << TileShift) + i, (ty << TileShift) + j));
                        for (std::size_t k = 0; k < 4; ++k) sum[k] += wi * wj * double(c[k]);
                    }
                }
            });
    }
    {
        double tiled[4];
        _mm_storeu_pd(&tiled[0], sumLo);
        _mm_storeu_pd(&tiled[2], sumHi);
        for (std::size_t k = 0; k < 4; ++k) sum[k] += tiled[k];
    }
    // The box's own area, so that transparent black outside the world counts.
    const double area = 4.0 * double(rx) * double(ry);
    std::array<Channel, 4> o;
    if constexpr (IsFloat) {
        const double inverse = 1.0 / area;
        for (std::size_t k = 0; k < 4; ++k) o[k] = float(sum[k] * inverse);
    } else {
        // Each product across is below 2^61, so each carries an error below 2^8;
        // a mean further than that from a rounding boundary rounds as the exact one.
        const double doubt = (double(terms) + 1.0) * 1024.0 / area;
        const auto top = uint64_t(PixelTraits<P>::maxValue);
        bool exact = false;
        for (std::size_t k = 0; k < 4; ++k) {
            const double t = std::max(sum[k], 0.0) / area + 0.5;
            const double r = double(int64_t(t)); // the floor: t is positive
            if (t - r < doubt || r + 1.0 - t < doubt) exact = true;
            o[k] = Channel(std::min(r, double(top)));
        }
        if (exact) {
            std::array<Wide, 4> n{};
            if (inside)
                forTiles(
                    box,
                    [&](const Entry* t, const Axis& wx, const Axis& wy) noexcept {
                        // Down: below 2^45; across: below 2^62; a tile's box is not negative.
                        for (int c = 0; c < wx.n; ++c) {
                            std::array<int64_t, 4> down{};
                            for (int r = 0; r < wy.n; ++r) {
                                const int64_t wr = wy.weight[std::size_t(r)];
                                const Entry* e = t + std::size_t(wy.index[std::size_t(r)] * TileEdge +
                                                                 wx.index[std::size_t(c)]) * 4;
                                for (std::size_t k = 0; k < 4; ++k) down[k] += wr * int64_t(e[k]);
                            }
                            std::array<int64_t, 4> across{};
                            for (std::size_t k = 0; k < 4; ++k) across[k] = wx.weight[std::size_t(c)] * down[k];
                            for (std::size_t k = 0; k < 4; ++k) n[k] += Wide(across[k]);
                        }
                    },
                    [](int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) noexcept {});
            const Wide d = Wide(4) * Wide(uint64_t(rx)) * Wide(uint64_t(ry));
            for (std::size_t k = 0; k < 4; ++k) o[k] = exactMean<Channel>(n[k], d, top);
        }
    }
    out.alpha = o[0];
    out.red = o[1];
    out.green = o[2];
    out.blue = o[3];
}

template <class P>
bool smallBoxMean(const World& world, KxFixed x, KxFixed y, int64_t rx, int64_t ry, P& out) noexcept {
    using Channel = typename PixelTraits<P>::Channel;
    Edges ex{}, ey{};
    const bool inside = world.width > 0 && world.height > 0 && world.data && clipAxis(x, rx, world.width, ex) &&
                        clipAxis(y, ry, world.height, ey);
    // Sums in 2^-32 of a pixel's area times the channel value. For integer
    // channels each term and partial sum is an integer below 2^53: exact.
    std::array<double, 4> sum{};
    if (inside) {
        const int64_t i0 = ex.lo >> 16, i1 = (ex.hi - 1) >> 16, j0 = ey.lo >> 16, j1 = (ey.hi - 1) >> 16;
        if (i1 - i0 > 3 || j1 - j0 > 3) return false;
        double wx[4];
        for (int64_t i = i0; i <= i1; ++i)
            wx[i - i0] = double(std::min(ex.hi, (i + 1) << 16) - std::max(ex.lo, i << 16));
        const auto* data = static_cast<const unsigned char*>(world.data);
        __m128d sumLo = _mm_setzero_pd(), sumHi = _mm_setzero_pd();
        for (int64_t j = j0; j <= j1; ++j) {
            const P* row = reinterpret_cast<const P*>(data + j * int64_t(world.rowBytes));
            __m128d rowLo = _mm_setzero_pd(), rowHi = _mm_setzero_pd();
            for (int64_t i = i0; i <= i1; ++i) {
                const simd::Quad q = simd::quadOf(row[i]);
                const __m128d lo = q.lo, hi = q.hi;
                const __m128d w = _mm_set1_pd(wx[i - i0]);
                rowLo = _mm_add_pd(rowLo, _mm_mul_pd(w, lo));
                rowHi = _mm_add_pd(rowHi, _mm_mul_pd(w, hi));
            }
            const __m128d wy = _mm_set1_pd(double(std::min(ey.hi, (j + 1) << 16) - std::max(ey.lo, j << 16)));
            sumLo = _mm_add_pd(sumLo, _mm_mul_pd(wy, rowLo));
            sumHi = _mm_add_pd(sumHi, _mm_mul_pd(wy, rowHi));
        }
        _mm_storeu_pd(&sum[0], sumLo);
        _mm_storeu_pd(&sum[2], sumHi);
    }
    const double area = 4.0 * double(rx) * double(ry);
    if constexpr (!std::is_same_v<P, PixelFloat>) {
        // All four channels at once unless one lies next to a rounding boundary.
        const __m128d inverse = _mm_set1_pd(1.0 / area), half = _mm_set1_pd(0.5);
        const __m128d tLo = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(&sum[0]), inverse), half);
        const __m128d tHi = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(&sum[2]), inverse), half);
        __m128i r;
        if (simd::roundedMeans(tLo, tHi, r)) {
            // A mean is never above the largest channel value.
            simd::storeInts(r, out);
            return true;
        }
    }
    std::array<Channel, 4> o;
    if constexpr (std::is_same_v<P, PixelFloat>) {
        const double inverse = 1.0 / area;
        for (std::size_t k = 0; k < 4; ++k) o[k] = float(sum[k] * inverse);
    } else {
        const auto top = uint64_t(PixelTraits<P>::maxValue);
        const Wide d = Wide(4) * Wide(uint64_t(rx)) * Wide(uint64_t(ry));
        const double inverse = 1.0 / area;
        for (std::size_t k = 0; k < 4; ++k) {
            const double t = sum[k] * inverse + 0.5;
            const double r = double(int64_t(t)); // the floor: t is positive
            // The sum is exact; the quotient is off by a few units in the last
            // place at most, far less than this.
            if (t - r < 1e-9 || r + 1.0 - t < 1e-9) o[k] = nearMean<Channel>(uint64_t(sum[k]), d, r, top);
            else o[k] = Channel(std::min(r, double(top)));
        }
    }
    out.alpha = o[0];
    out.red = o[1];
    out.green = o[2];
    out.blue = o[3];
    return true;
}

template bool smallBoxMean<Pixel8>(const World&, KxFixed, KxFixed, int64_t, int64_t, Pixel8&) noexcept;
template bool smallBoxMean<Pixel16>(const World&, KxFixed, KxFixed, int64_t, int64_t, Pixel16&) noexcept;
template bool smallBoxMean<PixelFloat>(const World&, KxFixed, KxFixed, int64_t, int64_t, PixelFloat&) noexcept;

template class AreaTable<Pixel8>;
template class AreaTable<Pixel16>;
template class AreaTable<PixelFloat>;

} // namespace simhost::detail
