#include "WorkerPool.h"

#include <algorithm>
#include <chrono>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace simhost::detail {

namespace {

// How long a thread watches for work before it sleeps: longer than the gap
// between the jobs of one frame, short against a frame.
constexpr auto WatchTime = std::chrono::microseconds(200);

inline void relax() noexcept {
#if defined(__SSE2__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Watches `done()` for WatchTime; true when it came true.
template <class F>
bool watch(F&& done) noexcept {
    const auto until = std::chrono::steady_clock::now() + WatchTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

} // namespace

WorkerPool::WorkerPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    try {
        ensure(threads);
    } catch (...) {
        // A thread the system would not start (its memory or thread limit):
        // the ones already running end before the failure goes on up, since
        // no destructor will join them.
        stop();
        throw;
    }
}

void WorkerPool::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
}

WorkerPool::~WorkerPool() { stop(); }

unsigned WorkerPool::size() const noexcept {
    std::lock_guard lock(mutex_);
    return unsigned(workers_.size()) + 1;
}

void WorkerPool::ensure(unsigned threads) {
    std::lock_guard lock(mutex_);
    while (workers_.size() + 1 < threads) workers_.emplace_back([this] { workerLoop(); });
}

int32_t WorkerPool::work(Job& job) noexcept {
    int32_t count = 0;
    for (;;) {
        const int32_t b = job.next.fetch_add(1, std::memory_order_relaxed);
        if (b >= job.bands) break;
        job.fn(job.context, b);
        ++count;
    }
    return count;
}

void WorkerPool::run(BandFn fn, void* context, int32_t bands, unsigned maxThreads) {
    if (bands <= 0) return;
    Job job;
    job.fn = fn;
    job.context = context;
    job.bands = bands;
    job.open.store(bands, std::memory_order_relaxed);
    const unsigned total = maxThreads == 0 ? size() : maxThreads;
    job.maxHelpers = std::min<unsigned>(total - 1, unsigned(bands - 1));
    if (job.maxHelpers == 0) {
        work(job);
        return;
    }
    bool wakeSleepers = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(&job);
        posted_.fetch_add(1, std::memory_order_release);
        wakeSleepers = sleeping_ > 0;
    }
    if (wakeSleepers) wake_.notify_all();
    const int32_t mine = work(job);
    job.open.fetch_sub(mine, std::memory_order_acq_rel);
    // No band is left to claim, so no new helper joins once the job is gone.
    const auto finished = [&] { return job.open.load(std::memory_order_acquire) == 0; };
    std::unique_lock lock(mutex_);
    std::erase(jobs_, &job);
    if (!finished()) {
        lock.unlock();
        if (!watch(finished)) {
            lock.lock();
            ++waiting_;
            done_.wait(lock, finished);
            --waiting_;
            lock.unlock();
        }
        // A helper that finished last may still hold the lock while it leaves.
        lock.lock();
    }
}

WorkerPool::Job* WorkerPool::claimable() noexcept {
    for (Job* j : jobs_)
        if (j->helpers < j->maxHelpers && j->next.load(std::memory_order_relaxed) < j->bands) return j;
    return nullptr;
}

void WorkerPool::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (Job* job = claimable()) {
            ++job->helpers;
            job->open.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            const int32_t n = work(*job);
            lock.lock();
            --job->helpers;
            // The last change to the job, under the lock: its submitter, once it
            // sees 0, takes the lock before the job goes.
            if (job->open.fetch_sub(n + 1, std::memory_order_acq_rel) == n + 1 && waiting_ > 0)
                done_.notify_all();
            continue;
        }
        // Nothing to do: watch for the next job for a while, then sleep.
        const uint64_t seen = posted_.load(std::memory_order_acquire);
        lock.unlock();
        const bool more = watch([&] { return posted_.load(std::memory_order_acquire) != seen; });
        lock.lock();
        if (more) continue;
        ++sleeping_;
        wake_.wait(lock, [&] { return stopping_ || claimable() != nullptr; });
        --sleeping_;
    }
}

} // namespace simhost::detail
