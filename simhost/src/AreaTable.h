// Summed-area tables for the area sampler, in tiles of 64 x 64 pixels that are
// built the first time a sample reaches them. A box sum reads a few entries of
// each tile it touches and never the box's pixels, so it costs the same for any
// box size; a frame that samples part of a world pays for that part only, and
// the threads that sample build the tiles they need side by side.
#pragma once

#include "simhost/Image.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace simhost::detail {

struct AreaTableBase {
    virtual ~AreaTableBase() = default;
    // Tile storage, left uninitialised: each tile is written whole by the thread
    // that builds it before any other reads it.
    std::unique_ptr<std::byte[]> sums;
    std::size_t entries = 0; // bytes of `sums`
    Depth depth = Depth::Bits8; // of the samples it serves
};

// Tables are large; their buffers are kept for the next command instead of
// being returned to the system and faulted in again.
class AreaTableBuffers {
public:
    std::unique_ptr<std::byte[]> take(std::size_t bytes);
    void give(std::unique_ptr<std::byte[]> buffer, std::size_t bytes) noexcept;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::size_t, std::unique_ptr<std::byte[]>>> free_;
};

inline constexpr int32_t TileShift = 6;
inline constexpr int32_t TileSize = 1 << TileShift;
// Entries along a tile's side: one per pixel edge, the zero row and column included.
inline constexpr int32_t TileEdge = TileSize + 1;

// Integer channels keep exact sums (64 x 64 x 65535 < 2^32); float channels keep
// double sums, whose error is far below the float result's own precision.
template <class P>
using TileEntry = std::conditional_t<std::is_same_v<P, PixelFloat>, double, uint32_t>;

template <class P>
class AreaTable : public AreaTableBase {
public:
    using Entry = TileEntry<P>;

    AreaTable(const World& world, AreaTableBuffers& buffers);

    // True when `world` is the buffer and shape this table was made for.
    bool describes(const World& world) const noexcept;

    // The exact mean of the world over the box of half-widths rx, ry (16.16, at
    // least 1) centred on (x, y), transparent black outside, divided by the box's
    // own area; rounded to nearest for integer channels.
    void mean(KxFixed x, KxFixed y, int64_t rx, int64_t ry, P& out) noexcept;

private:
    enum : uint8_t { Empty, Building, Ready, Direct };
    const Entry* tile(int64_t tx, int64_t ty, bool& direct) noexcept;
    template <class F, class D>
    void forTiles(const int64_t (&box)[4], F&& f, D&& direct) noexcept;
    bool build(int64_t tx, int64_t ty, Entry* t) const noexcept;
    const P* pixel(int64_t x, int64_t y) const noexcept {
        return reinterpret_cast<const P*>(data_ + y * rowBytes_) + x;
    }

    const unsigned char* data_;
    int64_t width_, height_, rowBytes_;
    int64_t tilesX_, tilesY_;
    std::unique_ptr<std::atomic<uint8_t>[]> state_;
};

// The same mean for a box that covers at most 4 x 4 pixels of the world (or
// none), summed from the pixels: cheaper than the table, and it needs none.
// Returns false, writing nothing, for a larger box.
template <class P>
bool smallBoxMean(const World& world, KxFixed x, KxFixed y, int64_t rx, int64_t ry, P& out) noexcept;

} // namespace simhost::detail
