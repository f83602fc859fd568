// Scratch buffers for the bodies of a parallel loop: each running body borrows one of its own.
#pragma once
#include <Python.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "ordano/runtime/parallel.h"

namespace ordano::linear {

// `count` buffers of `size` doubles carved from caller-owned memory. parallel_for runs at most
// thread_count() bodies at once, so that many buffers (or one per range, if fewer) always leave one
// free for the next body. Built with the GIL (it allocates); borrowed and returned without it.
class Workspaces {
public:
    static std::size_t count_for(std::size_t ranges) { return std::max<std::size_t>(1, std::min(ranges, rt::thread_count())); }

    Workspaces(double* memory, Py_ssize_t size, std::size_t count) {
        free_.reserve(count);
        for (std::size_t i = count; i-- > 0;) free_.push_back(memory + static_cast<Py_ssize_t>(i) * size);
    }

    // Holds one buffer for the lifetime of a body's range.
    class Borrowed {
    public:
        explicit Borrowed(Workspaces& from) : from_(from) {
            std::lock_guard<std::mutex> hold(from_.lock_);
            data_ = from_.free_.back();
            from_.free_.pop_back();
        }
        ~Borrowed() {
            std::lock_guard<std::mutex> hold(from_.lock_);
            from_.free_.push_back(data_);  // within the capacity reserved: never allocates
        }
        Borrowed(const Borrowed&) = delete;
        Borrowed& operator=(const Borrowed&) = delete;
        double* data() const { return data_; }

    private:
        Workspaces& from_;
        double* data_;
    };

private:
    std::mutex lock_;
    std::vector<double*> free_;
};

}  // namespace ordano::linear
