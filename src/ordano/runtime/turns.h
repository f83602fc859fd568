// rt::Turn: the calls of methods that keep state on their object take turns across threads.
#pragma once
#include <Python.h>

namespace ordano::rt {

// Held for one call on `object`. While a thread holds an object's turn, other threads that ask for
// it wait, without the GIL, until it is given back; the holding thread's own nested calls go
// through. Turns are looked up by identity and exist only while calls are in flight, so objects
// carry nothing for them.
class Turn {
public:
    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    // False, with the exception set, when a signal handler raised while this thread waited
    // (KeyboardInterrupt on Ctrl-C).
    bool take(PyObject* object);

private:
    const void* object_ = nullptr;
};

}  // namespace ordano::rt
