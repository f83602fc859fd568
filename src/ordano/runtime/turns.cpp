// The table of objects whose calls are in flight, shared by every thread of the process.
#include "turns.h"

#include <pythread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "fork_handlers.h"
#include "gil.h"

namespace ordano::rt {
namespace {

// A waiting thread looks at the interpreter's pending signals this often.
constexpr std::chrono::milliseconds kSignalInterval{20};

struct Holder {
    const void* object;
    unsigned long thread;
    unsigned long depth;
};

// Never destroyed: a thread parked at exit may still be inside it.
struct Table {
    std::mutex lock;
    std::condition_variable given_back;
    std::vector<Holder> holders;  // a few entries: one per object with a call in flight

    Holder* find(const void* object) {
        const auto found = std::find_if(holders.begin(), holders.end(), [&](const Holder& h) { return h.object == object; });
        return found == holders.end() ? nullptr : &*found;
    }
};

Table* table = new Table;

void before_fork() { table->lock.lock(); }
void in_parent_after_fork() { table->lock.unlock(); }
// Only the forking thread lives on in the child: it keeps its own turns, the others' are gone, and
// so are the waiters of the old condition variable, which is left behind with its table.
void in_child_after_fork() {
    Table* fresh = new Table;
    const unsigned long me = PyThread_get_thread_ident();
    for (const Holder& h : table->holders)
        if (h.thread == me) fresh->holders.push_back(h);
    table = fresh;
}
[[maybe_unused]] const bool fork_handled = handle_fork(before_fork, in_parent_after_fork, in_child_after_fork);

}  // namespace

bool Turn::take(PyObject* object) {
    const unsigned long me = PyThread_get_thread_ident();
    {
        std::lock_guard<std::mutex> hold(table->lock);
        Holder* holder = table->find(object);
        if (!holder || holder->thread == me) {
            if (holder)
                ++holder->depth;
            else
                table->holders.push_back({object, me, 1});
            object_ = object;
            return true;
        }
    }
    for (;;) {
        bool taken;
        {
            const WithoutGil unlocked;
            std::unique_lock<std::mutex> hold(table->lock);
            taken = table->given_back.wait_for(hold, kSignalInterval, [&] { return !table->find(object); });
            if (taken) table->holders.push_back({object, me, 1});
        }
        if (taken) {
            object_ = object;
            return true;
        }
        if (PyErr_CheckSignals() < 0) return false;
    }
}

Turn::~Turn() {
    if (!object_) return;
    std::lock_guard<std::mutex> hold(table->lock);
    Holder* holder = table->find(object_);
    if (!holder || --holder->depth > 0) return;
    *holder = table->holders.back();
    table->holders.pop_back();
    table->given_back.notify_all();
}

}  // namespace ordano::rt
