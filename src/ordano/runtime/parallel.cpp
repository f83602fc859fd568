// The worker pool behind parallel_for: thread count, work sharing, fork and shutdown handling.
#include "parallel.h"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "fork_handlers.h"

namespace ordano::rt {
namespace {

constexpr std::size_t kMostThreads = 1024;

std::size_t processors_available() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// OMP_NUM_THREADS as OpenMP reads it: the first entry of a comma-separated list; 0 when absent or not a count.
std::size_t threads_requested() {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (!text) return 0;
    char* end = nullptr;
    const long count = std::strtol(text, &end, 10);
    if (end == text || (*end != '\0' && *end != ',') || count < 1) return 0;
    return std::min<std::size_t>(static_cast<std::size_t>(count), kMostThreads);
}

struct Job {
    Job(detail::Chunk chunk, const void* body, std::size_t n, std::size_t grain)
        : chunk(chunk), body(body), n(n), grain(grain), chunks(n / grain + (n % grain != 0)) {}

    detail::Chunk chunk;
    const void* body;
    std::size_t n, grain, chunks;
    std::atomic<std::size_t> next{0};
    std::size_t workers_inside = 0;  // guarded by Pool::lock
    std::mutex error_lock;
    std::exception_ptr error;

    void work() {
        for (std::size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
            const std::size_t begin = c * grain;
            try {
                chunk(body, begin, std::min(n, begin + grain));
            } catch (...) {
                std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
            }
        }
    }
};

// Never destroyed while its threads may run: joined at shutdown, abandoned in a forked child (whose
// copies of the threads do not exist), so no std::thread is ever destroyed joinable.
struct Pool {
    // After a loop, a worker watches this long for the next one before it sleeps: the loops of one
    // call follow each other closely, and a thread that sleeps wakes slowly, the more so the longer
    // its processor has been idle.
    static constexpr std::chrono::microseconds kWatch{1000};

    std::mutex lock;
    std::condition_variable wake, finished;
    Job* job = nullptr;
    std::atomic<unsigned long> generation{0};  // written under the lock, watched without it
    bool stopping = false;
    std::vector<std::thread> workers;
    const std::size_t size = thread_count() - 1;  // workers wanted
    std::chrono::steady_clock::time_point last_grown;

    // Returns when a loop after `seen` has started, or after kWatch; yields the processor meanwhile.
    void watch(unsigned long seen) const {
        const auto until = std::chrono::steady_clock::now() + kWatch;
        while (generation.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }

    // `seen`: the generation when the worker was added, so that a loop that ended before it does not
    // count as new.
    void serve(unsigned long seen) {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (!stopping) {
                hold.unlock();
                watch(seen);
                hold.lock();
            }
            wake.wait(hold, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            Job* current = job;
            if (!current) continue;  // woke after that loop had ended
            ++current->workers_inside;
            hold.unlock();
            current->work();
            hold.lock();
            if (--current->workers_inside == 0) finished.notify_all();
        }
    }

    void run(Job& j) {
        {
            std::lock_guard<std::mutex> hold(lock);
            job = &j;
            ++generation;
        }
        wake.notify_all();
        j.work();
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [&] { return j.workers_inside == 0; });
        job = nullptr;
    }

    // Called with the pool taken, between loops. Adds workers up to `size` as far as the process lets
    // it create threads (system_error otherwise); the loops run with fewer meanwhile.
    void grow() {
        last_grown = std::chrono::steady_clock::now();
        const unsigned long from = generation.load(std::memory_order_relaxed);
        try {
            while (workers.size() < size) workers.emplace_back([this, from] { serve(from); });
        } catch (const std::exception&) {
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& w : workers) w.join();
        workers.clear();
    }
};

Pool* pool = nullptr;
std::atomic<bool> pool_taken{false};  // one loop at a time uses the pool; others run alone
bool may_start_workers = false;       // only once they will be joined at shutdown

bool take_pool() {
    bool expected = false;
    return pool_taken.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

void release_pool() { pool_taken.store(false, std::memory_order_release); }

void stop_pool() {
    while (!take_pool()) std::this_thread::yield();
    if (pool) pool->stop();
    delete pool;
    pool = nullptr;
    may_start_workers = false;
    release_pool();
}

// A fork waits for a running loop to end, so that the child never sees a half-shared job.
void before_fork() {
    while (!take_pool()) std::this_thread::yield();
}
void in_parent_after_fork() { release_pool(); }
void in_child_after_fork() {
    pool = nullptr;  // its threads were not copied; the memory is abandoned on purpose
    release_pool();
}

// Creating threads may fail for a while (a limit on address space or threads); a short pool tries again
// at most this often, so that loops do not pay for a failing creation each time.
constexpr std::chrono::seconds kRegrowEvery{1};

// Called with the pool taken. Starts the workers, and again the missing ones of a short pool.
Pool* started_pool() {
    if (!may_start_workers) return pool;
    if (!pool) {
        pool = new Pool;
        pool->grow();
    } else if (pool->workers.size() < pool->size &&
               std::chrono::steady_clock::now() - pool->last_grown >= kRegrowEvery) {
        pool->grow();
    }
    return pool;
}

}  // namespace

std::size_t thread_count() {
    static const std::size_t count = [] {
        const std::size_t requested = threads_requested();
        return requested ? requested : processors_available();
    }();
    return count;
}

void prepare_workers() {
    if (may_start_workers) return;
    if (Py_AtExit(stop_pool) != 0) return;  // no way to join them at shutdown: loops stay on one thread
    if (!handle_fork(before_fork, in_parent_after_fork, in_child_after_fork)) return;
    may_start_workers = true;
}

namespace detail {

void run_parallel(std::size_t n, std::size_t grain, Chunk chunk, const void* body) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    if (n <= grain || thread_count() == 1 || !take_pool()) {
        chunk(body, 0, n);
        return;
    }
    struct Release {
        ~Release() { release_pool(); }
    } release;
    Pool* workers = started_pool();
    Job job(chunk, body, n, grain);
    if (workers && !workers->workers.empty())
        workers->run(job);
    else
        job.work();
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail
}  // namespace ordano::rt
