// Summed-area tables: the integral of a world's channels over any box in a fixed
// number of reads, so areaSample costs the same for any box size.
#pragma once

#include "simhost/Image.h"
#include "WorkerPool.h"

#include <cstdint>
#include <vector>

namespace simhost::detail {

struct SatBase {
    virtual ~SatBase() = default;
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
    std::vector<int64_t> sums;
    const int64_t* at(int64_t ex, int64_t ey) const noexcept {
        return &sums[std::size_t((ey * (width + 1) + ex) * 4)];
    }
};

template <class P>
std::unique_ptr<Sat<P>> buildSat(const World& world, WorkerPool& pool, unsigned threads);

} // namespace simhost::detail
