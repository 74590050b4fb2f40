// A pass over the rows of a frame shared out between threads started for it:
// for copies and conversions that would keep one core busy for tens of
// milliseconds while the others wait.
#pragma once

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace vresk {

// Calls body(first, end) over the rows [0, rows), in at most `threads` bands
// of at least `minRows` rows; the calling thread takes the first band. Bands
// whose thread the system would not start are done by the caller. `body`
// must not throw.
template <class F>
void inRowBands(int32_t rows, unsigned threads, int32_t minRows, const F& body) {
    if (rows <= 0) return;
    const int32_t parts = std::clamp<int32_t>(int32_t(std::min(threads, 1024u)), 1,
                                              std::max<int32_t>(1, rows / std::max<int32_t>(1, minRows)));
    const auto edge = [&](int32_t i) { return int32_t(int64_t(rows) * i / parts); };
    std::vector<std::thread> pool;
    pool.reserve(size_t(parts));
    int32_t started = 1;
    try {
        for (; started < parts; ++started)
            pool.emplace_back([&body, first = edge(started), end = edge(started + 1)] { body(first, end); });
    } catch (const std::system_error&) {
        body(edge(started), rows);
    }
    body(0, edge(1));
    for (std::thread& t : pool) t.join();
}

} // namespace vresk
