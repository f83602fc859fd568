// fork()'s handlers for the runtime's process-wide state: registered where the platform forks.
#pragma once

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace ordano::rt {

// Has fork() call `prepare` before it, and `in_parent` or `in_child` after it, in the thread that
// forked. False when they could not be registered; true where there is no fork() to handle.
inline bool handle_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)()) {
#if defined(__unix__) || defined(__APPLE__)
    return pthread_atfork(prepare, in_parent, in_child) == 0;
#else
    (void)prepare, (void)in_parent, (void)in_child;
    return true;
#endif
}

}  // namespace ordano::rt
