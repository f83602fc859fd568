// rt::BlockCache, a NumPy memory handler that keeps the data blocks of large freed arrays for the next
// call, so that a module's big arrays reuse memory already mapped in place of fresh pages.
#pragma once
#include <Python.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "numpy.h"

namespace ordano::rt {

// Arrays made through `arrays` take their data from the cache's handler, which NumPy remembers in
// each array for its free and realloc. A freed block of kLeastKept bytes or more waits in the cache
// (oldest first out) instead of going back to the system; a later array takes the smallest cached
// block that holds it without wasting more than a quarter of it. Only memory whose array has been
// freed is handed out again. The bytes kept are bounded by the calls: while `Call`s are in flight,
// by what they have taken together, and never below what the last call to end took of blocks of
// kLeastKept bytes or more (nothing, for a call of small arrays only); that call ends with the cache
// trimmed to the bound. In a child forked from the process only the forking thread lives on, so only
// its calls stay in flight there, and the child starts with the cache trimmed to that bound.
class BlockCache {
public:
    static constexpr std::size_t kLeastKept = std::size_t{1} << 20;

    // One call on this thread whose arrays the bound counts, for its lifetime.
    class Call {
    public:
        explicit Call(BlockCache& cache);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        friend class BlockCache;
        BlockCache& cache_;
        Call* outer_;
        std::size_t bytes_ = 0;
    };

    explicit BlockCache(const char* name);
    ~BlockCache();
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // Makes the handler (a "mem_handler" capsule) once, with the GIL, and has fork() look after the
    // cache from then on; 0, or -1 with an exception set.
    int prepare();

    // make() (NumPy calls, with the GIL) with this cache as NumPy's memory handler; the previous
    // handler is current again on return. Returns what make() returned, or nullptr with an error.
    template <class Make>
    PyObject* arrays(Make make) {
        PyObject* previous = PyDataMem_SetHandler(handler_);
        if (!previous) return nullptr;
        PyObject* made = make();
        return restore_handler(previous, made);
    }

    // Bytes kept now, and the bound they are held to.
    std::size_t kept();
    std::size_t bound();

    // Gives back every kept block, and keeps none from now on (at interpreter exit).
    void close();

private:
    struct Block {
        void* data;
        std::size_t capacity;
    };

    // NumPy's malloc, calloc, realloc and free.
    static void* allocate(void* ctx, std::size_t size);
    static void* allocate_zeroed(void* ctx, std::size_t count, std::size_t item);
    static void* reallocate(void* ctx, void* data, std::size_t size);
    static void deallocate(void* ctx, void* data, std::size_t size);

    // A block of `size` bytes, reused or new (zeroed when asked), counted by this thread's call.
    void* take(std::size_t size, bool zeroed);
    // Removes and returns the kept block that best fits `size`, or nullptr.
    void* reuse(std::size_t size);
    // Keeps a block whose array is gone, or frees it.
    void give(void* data);
    std::size_t bound_locked() const;
    // Removes the oldest blocks while more than the bound is kept; returns them, to be freed unlocked.
    std::vector<Block> trim_locked();
    static void release(std::vector<Block>& blocks);
    PyObject* restore_handler(PyObject* previous, PyObject* made);

    // fork()'s handlers for every prepared cache: no lock is held across it, and the child counts
    // only the forking thread's calls as in flight and trims the cache to the bound they leave.
    static void before_fork();
    static void in_parent_after_fork();
    static void in_child_after_fork();

    PyDataMem_Handler handler_struct_;
    PyObject* handler_ = nullptr;
    std::mutex lock_;
    std::vector<Block> blocks_;  // oldest first
    std::size_t kept_ = 0, in_flight_ = 0, last_call_ = 0;
    bool closed_ = false;
};

}  // namespace ordano::rt
