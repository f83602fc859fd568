// Taking the GIL back at interpreter exit: the daemon threads CPython would unwind are parked instead.
#include "gil.h"

#include <chrono>
#include <thread>

namespace ordano::rt {

void take_gil_back(PyThreadState* saved) noexcept {
    try {
        PyEval_RestoreThread(saved);
    } catch (...) {
        // Only the unwinding that ends the thread leaves PyEval_RestoreThread: the interpreter is
        // gone or going, and the process ends without this thread.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace ordano::rt
