// The block cache behind rt::BlockCache: NumPy's allocator functions over blocks that carry their own
// capacity, the bounded list of freed blocks, and the calls that set its bound.
#include "block_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fork_handlers.h"
#include "gil.h"
#include "ref.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORDANO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORDANO_ASAN 1
#endif
#endif
#ifdef ORDANO_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace ordano::rt {
namespace {

// Every block starts with its capacity and the bytes asked of it last, so that free and realloc never
// depend on the size NumPy passes. 16 bytes keep malloc's alignment for the data after them.
struct alignas(16) Header {
    std::size_t capacity, size;
};

Header* header_of(void* data) { return static_cast<Header*>(data) - 1; }

// Under AddressSanitizer, kept blocks and the unused tail of a reused one are poisoned, so that a
// read or write of memory no array owns is still reported.
void usable(void* data, std::size_t size, std::size_t capacity) {
#ifdef ORDANO_ASAN
    ASAN_UNPOISON_MEMORY_REGION(data, size);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(data) + size, capacity - size);
#else
    (void)data, (void)size, (void)capacity;
#endif
}

void unusable(void* data, std::size_t capacity) { usable(data, 0, capacity); }

void system_free(void* data, std::size_t capacity) {
    usable(data, capacity, capacity);
    std::free(header_of(data));
}

// The call running on this thread, innermost first; its cache counts the blocks it takes.
thread_local BlockCache::Call* current_call = nullptr;

// The prepared caches, which fork() looks after. Never destroyed: a cache may outlive static
// destruction's order.
struct Registry {
    std::mutex lock;
    std::vector<BlockCache*> caches;
};
Registry* registry = new Registry;

}  // namespace

BlockCache::Call::Call(BlockCache& cache) : cache_(cache), outer_(current_call) { current_call = this; }

BlockCache::Call::~Call() {
    current_call = outer_;
    std::vector<Block> surplus;
    {
        std::lock_guard<std::mutex> hold(cache_.lock_);
        cache_.in_flight_ -= bytes_;
        cache_.last_call_ = bytes_;  // a call that took no kept block leaves the cache nothing to keep
        surplus = cache_.trim_locked();
    }
    // Not on a thread the interpreter ends at exit, which unwinds through here without the GIL.
    const WithoutGil unlocked(!surplus.empty() && PyGILState_Check());
    release(surplus);
}

BlockCache::BlockCache(const char* name) : handler_struct_{} {
    std::strncpy(handler_struct_.name, name, sizeof handler_struct_.name - 1);
    handler_struct_.version = 1;
    handler_struct_.allocator = {this, allocate, allocate_zeroed, reallocate, deallocate};
}

BlockCache::~BlockCache() {
    std::lock_guard<std::mutex> hold(registry->lock);
    std::erase(registry->caches, this);
}

int BlockCache::prepare() {
    if (handler_) return 0;
    handler_ = PyCapsule_New(&handler_struct_, "mem_handler", nullptr);
    if (!handler_) return -1;
    static const bool fork_handled = handle_fork(before_fork, in_parent_after_fork, in_child_after_fork);
    if (!fork_handled) {
        PyErr_SetString(PyExc_RuntimeError, "cannot register the block cache's fork handlers");
        Py_CLEAR(handler_);
        return -1;
    }
    std::lock_guard<std::mutex> hold(registry->lock);
    registry->caches.push_back(this);
    return 0;
}

void BlockCache::before_fork() {
    registry->lock.lock();
    for (BlockCache* cache : registry->caches) cache->lock_.lock();
}

void BlockCache::in_parent_after_fork() {
    for (BlockCache* cache : registry->caches) cache->lock_.unlock();
    registry->lock.unlock();
}

// The other threads' calls never end in the child: counting them would hold its bound up for good.
// Their blocks stay with their arrays, which the child never frees. The kept blocks over the child's
// bound, which no array uses, go back at once, so that a child that never calls again does not hold
// them to its exit. The C library makes malloc usable again before it runs these handlers (the
// interpreter allocates in the child right after them too).
void BlockCache::in_child_after_fork() {
    for (BlockCache* cache : registry->caches) {
        cache->in_flight_ = 0;
        for (const Call* call = current_call; call; call = call->outer_)
            if (&call->cache_ == cache) cache->in_flight_ += call->bytes_;
        std::vector<Block> surplus = cache->trim_locked();
        cache->lock_.unlock();
        release(surplus);
    }
    registry->lock.unlock();
}

std::size_t BlockCache::kept() {
    std::lock_guard<std::mutex> hold(lock_);
    return kept_;
}

std::size_t BlockCache::bound() {
    std::lock_guard<std::mutex> hold(lock_);
    return bound_locked();
}

void BlockCache::close() {
    std::vector<Block> all;
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        all.swap(blocks_);
        kept_ = 0;
    }
    release(all);
}

void* BlockCache::allocate(void* ctx, std::size_t size) { return static_cast<BlockCache*>(ctx)->take(size, false); }

void* BlockCache::allocate_zeroed(void* ctx, std::size_t count, std::size_t item) {
    if (item != 0 && count > SIZE_MAX / item) return nullptr;
    return static_cast<BlockCache*>(ctx)->take(count * item, true);
}

void* BlockCache::reallocate(void* ctx, void* data, std::size_t size) {
    auto* cache = static_cast<BlockCache*>(ctx);
    if (!data) return cache->take(size, false);
    Header* header = header_of(data);
    if (size <= header->capacity) {
        usable(data, size, header->capacity);
        header->size = size;
        return data;
    }
    void* moved = cache->take(size, false);
    if (!moved) return nullptr;  // the old block stays the caller's
    std::memcpy(moved, data, header->size);
    cache->give(data);
    return moved;
}

void BlockCache::deallocate(void* ctx, void* data, std::size_t) {
    if (data) static_cast<BlockCache*>(ctx)->give(data);
}

void* BlockCache::take(std::size_t size, bool zeroed) {
    const bool large = size >= kLeastKept;
    void* data = large ? reuse(size) : nullptr;
    if (data) {
        usable(data, size, header_of(data)->capacity);
        if (zeroed) std::memset(data, 0, size);
    } else {
        if (size > SIZE_MAX - sizeof(Header)) return nullptr;
        void* raw = zeroed ? std::calloc(1, sizeof(Header) + size) : std::malloc(sizeof(Header) + size);
        if (!raw) return nullptr;
        data = static_cast<Header*>(raw) + 1;
        header_of(data)->capacity = size;
    }
    header_of(data)->size = size;
    if (large && current_call && &current_call->cache_ == this) {
        std::lock_guard<std::mutex> hold(lock_);
        current_call->bytes_ += header_of(data)->capacity;
        in_flight_ += header_of(data)->capacity;
    }
    return data;
}

void* BlockCache::reuse(std::size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    // The smallest kept block that holds `size` with at most a quarter to spare.
    auto best = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it)
        if (it->capacity >= size && it->capacity - size <= size / 4 &&
            (best == blocks_.end() || it->capacity < best->capacity))
            best = it;
    if (best == blocks_.end()) return nullptr;
    void* data = best->data;
    kept_ -= best->capacity;
    blocks_.erase(best);
    return data;
}

void BlockCache::give(void* data) {
    const std::size_t capacity = header_of(data)->capacity;
    std::vector<Block> surplus;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (capacity >= kLeastKept && !closed_ && capacity <= bound_locked()) {
            unusable(data, capacity);
            blocks_.push_back({data, capacity});
            kept_ += capacity;
            surplus = trim_locked();
            data = nullptr;
        }
    }
    if (data) system_free(data, capacity);
    release(surplus);
}

std::size_t BlockCache::bound_locked() const { return std::max(in_flight_, last_call_); }

std::vector<BlockCache::Block> BlockCache::trim_locked() {
    const std::size_t bound = bound_locked();
    auto first_kept = blocks_.begin();
    while (kept_ > bound) kept_ -= (first_kept++)->capacity;
    std::vector<Block> surplus(blocks_.begin(), first_kept);
    blocks_.erase(blocks_.begin(), first_kept);
    return surplus;
}

void BlockCache::release(std::vector<Block>& blocks) {
    for (const Block& block : blocks) system_free(block.data, block.capacity);
    blocks.clear();
}

PyObject* BlockCache::restore_handler(PyObject* previous, PyObject* made) {
    const Ref handler(previous);
    Ref result(made);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);  // make()'s error, if any, waits
    Ref error_type(type), error(value), error_traceback(traceback);
    const Ref ours(PyDataMem_SetHandler(handler.get()));
    if (!ours) return nullptr;  // with this failure's error instead
    PyErr_Restore(error_type.release(), error.release(), error_traceback.release());
    return result.release();
}

}  // namespace ordano::rt
