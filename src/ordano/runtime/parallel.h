// Loops of pure C++ work split across a pool of threads, with the same results for every thread count.
#pragma once
#include <cstddef>

namespace ordano::rt {

// Threads a loop may use, the caller's included: OMP_NUM_THREADS when it holds a positive count, else
// the processors this process may run on (its CPU affinity). Read once, at the first use.
std::size_t thread_count();

// Arranges for the workers to be joined when the interpreter finalises and to be left behind by fork();
// until it has run, loops stay on the calling thread. The module frame calls it at load, with the GIL.
void prepare_workers();

namespace detail {
using Chunk = void (*)(const void* body, std::size_t begin, std::size_t end);
void run_parallel(std::size_t n, std::size_t grain, Chunk chunk, const void* body);
}  // namespace detail

// Calls body(begin, end) on disjoint ranges covering [0, n): [k·grain, min(n, (k + 1)·grain)) for each k,
// from the calling thread and the pool's workers, and returns when all are done. The first exception a body
// throws is rethrown here, after the others have finished. The body must not touch a Python object or
// the interpreter, and each item's arithmetic must not depend on the range it falls in: then the
// results equal those of one thread. The loop runs on the calling thread alone, as the one range
// [0, n), when n <= grain, when one thread is configured, or when another loop of this module holds the
// pool (a concurrent caller or a nested loop). When the process could not create all the workers (a limit
// on threads or address space), loops run with those it has, and a later loop tries again, at most once a
// second. Safe across fork(): a child starts a pool of its own when it first needs one. The workers are
// stopped and joined when the interpreter finalises.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, const Body& body) {
    detail::run_parallel(
        n, grain, [](const void* b, std::size_t begin, std::size_t end) { (*static_cast<const Body*>(b))(begin, end); },
        &body);
}

}  // namespace ordano::rt
