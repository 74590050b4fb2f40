#include "WorkerPool.h"

#include <algorithm>

namespace simhost::detail {

WorkerPool::WorkerPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    ensure(threads);
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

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
    const unsigned total = maxThreads == 0 ? size() : maxThreads;
    job.maxHelpers = std::min<unsigned>(total - 1, unsigned(bands - 1));
    if (job.maxHelpers > 0) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(&job);
        }
        wake_.notify_all();
    }
    const int32_t mine = work(job);
    std::unique_lock lock(mutex_);
    job.finished += mine;
    if (job.maxHelpers > 0) {
        // No band is left to claim, so no new helper joins once the job is gone.
        std::erase(jobs_, &job);
        done_.wait(lock, [&] { return job.finished == job.bands && job.helpers == 0; });
    }
}

void WorkerPool::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        Job* job = nullptr;
        wake_.wait(lock, [&] {
            if (stopping_) return true;
            for (Job* j : jobs_)
                if (j->helpers < j->maxHelpers &&
                    j->next.load(std::memory_order_relaxed) < j->bands) {
                    job = j;
                    return true;
                }
            return false;
        });
        if (!job) return; // stopping
        ++job->helpers;
        lock.unlock();
        const int32_t n = work(*job);
        lock.lock();
        job->finished += n;
        --job->helpers;
        if (job->finished == job->bands && job->helpers == 0) done_.notify_all();
    }
}

} // namespace simhost::detail
