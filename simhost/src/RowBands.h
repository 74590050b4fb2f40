// Large row-by-row jobs (clear, copy, tables) shared out over a command's worker
// threads, in bands of whole rows so that no two threads touch the same bytes.
#pragma once

#include "State.h"
#include "WorkerPool.h"

#include <algorithm>
#include <cstdint>

namespace simhost::detail {

// The threads a command's per-pixel work may use, the pool grown to match.
inline unsigned commandThreads(Command::State& s) {
    WorkerPool& workers = pool(s);
    const unsigned threads = s.command->threads ? s.command->threads : workers.size();
    workers.ensure(threads);
    return threads;
}

// Below this a job stays on the calling thread: waking the pool costs more.
inline constexpr int64_t SerialBytes = int64_t(1) << 20;

// Calls body(firstRow, endRow) over the rows [0, rows); body must not throw.
template <class F>
void forRowBands(Command::State& s, int64_t rows, int64_t bytesPerRow, F& body) {
    if (rows <= 0) return;
    const unsigned threads = rows * bytesPerRow < SerialBytes ? 1u : commandThreads(s);
    if (threads <= 1 || rows == 1) {
        body(int64_t(0), rows);
        return;
    }
    struct Context {
        F* body;
        int64_t rows, perBand;
    } ctx{&body, rows, std::max<int64_t>(1, rows / (int64_t(threads) * 2))};
    const auto bands = int32_t((rows + ctx.perBand - 1) / ctx.perBand);
    pool(s).run(
        [](void* c, int32_t band) noexcept {
            auto& x = *static_cast<Context*>(c);
            const int64_t first = int64_t(band) * x.perBand;
            (*x.body)(first, std::min(x.rows, first + x.perBand));
        },
        &ctx, bands, threads);
}

} // namespace simhost::detail
