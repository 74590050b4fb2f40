// A fixed set of worker threads that share out numbered bands of work. The thread
// that submits takes part, so nested submissions (a table built from inside a
// kernel) cannot deadlock; several commands may submit at once.
//
// A frame is a few jobs in quick succession (clear, copy, iterate), each a few
// milliseconds long: a worker that has just finished one watches for the next
// for a short while before it sleeps, and the submitter watches for the last
// band to finish before it sleeps, so that neither pays a wake-up per job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace simhost::detail {

class WorkerPool {
public:
    // Called once per band; must not throw (callers catch inside).
    using BandFn = void (*)(void* context, int32_t band) noexcept;

    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Total threads a job may use, the caller included.
    unsigned size() const noexcept;
    // Grows the pool so that `threads` can work on one job.
    void ensure(unsigned threads);

    // Runs fn(context, b) for b in [0, bands) on at most maxThreads threads (0: all)
    // and returns when all have finished.
    void run(BandFn fn, void* context, int32_t bands, unsigned maxThreads);

private:
    void stop() noexcept;
    struct Job {
        BandFn fn;
        void* context;
        int32_t bands;
        unsigned maxHelpers; // workers besides the caller
        std::atomic<int32_t> next{0};
        // Bands not yet finished plus helpers still inside: the job may go when 0.
        std::atomic<int64_t> open{0};
        unsigned helpers = 0; // under mutex_
    };
    void workerLoop();
    Job* claimable() noexcept; // under mutex_
    static int32_t work(Job& job) noexcept;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    std::vector<std::thread> workers_;
    std::atomic<uint64_t> posted_{0}; // jobs submitted so far
    int sleeping_ = 0;                // workers waiting on wake_, under mutex_
    int waiting_ = 0;                 // submitters waiting on done_, under mutex_
    bool stopping_ = false;
};

} // namespace simhost::detail
