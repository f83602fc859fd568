// Pure C++ work of the sift module run with the GIL released, split across the runtime's threads, and
// the machine's memory that settings are checked against.
#pragma once
#include <Python.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <exception>

#include "ordano/runtime/gil.h"
#include "ordano/runtime/parallel.h"

namespace ordano::sift {

// Runs `work` with the GIL released, so other Python threads go on meanwhile; false when it failed
// for want of memory (bad_alloc, or length_error for absurd sizes), in this thread or a worker.
template <class Work>
bool without_gil(Work work) {
    const rt::WithoutGil unlocked;
    try {
        work();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Items per range for n items of which `least` are worth a thread's start: about four ranges per
// thread, so that a slow range does not hold the rest back, and one range (the calling thread
// alone) when the whole loop is too small to share.
inline std::size_t share_of(std::size_t n, std::size_t least) {
    const std::size_t ranges = 4 * rt::thread_count();
    return std::max(least, (n + ranges - 1) / ranges);
}

// The bytes of this machine's memory: a size beyond them is the caller's setting, not a passing shortage.
inline double physical_memory() {
    return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace ordano::sift
