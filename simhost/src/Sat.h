// Summed-area tables: the integral of a world's channels over any box in a fixed
// number of reads, so areaSample costs the same for any box size.
#pragma once

#include "simhost/Image.h"
#include "WorkerPool.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace simhost::detail {

struct SatBase {
    virtual ~SatBase() = default;
    // Left uninitialised on allocation: the builder writes every entry, on the
    // pool, so that fresh pages are first touched in parallel.
    std::unique_ptr<int64_t[]> sums;
    std::size_t entries = 0;
};

// Tables are large (32 bytes a pixel); their buffers are kept for the next
// command instead of being returned to the system and faulted in again.
class SatBufferCache {
public:
    std::unique_ptr<int64_t[]> take(std::size_t entries);
    void give(std::unique_ptr<int64_t[]> buffer, std::size_t entries) noexcept;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::size_t, std::unique_ptr<int64_t[]>>> free_;
};

// sums[(ey * (width + 1) + ex) * 4 + c] = sum of channel c over the pixels of
// columns < ex and rows < ey, each value quantised as llround(value * scale).
// Integer channels use scale 1, so every box sum is exact; float channels use the
// largest power of two that cannot overflow.
template <class P>
struct Sat : SatBase {
    int32_t width = 0, height = 0;
    double scale = 1.0;
    bool direct = false; // float world with non-finite values: summed pixel by pixel
    const int64_t* at(int64_t ex, int64_t ey) const noexcept {
        return &sums[std::size_t((ey * (width + 1) + ex) * 4)];
    }
};

template <class P>
std::unique_ptr<Sat<P>> buildSat(const World& world, WorkerPool& pool, unsigned threads,
                                 SatBufferCache& buffers);

} // namespace simhost::detail
