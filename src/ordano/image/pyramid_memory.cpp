// The sift module's block cache for its pyramids: made at load, given back at interpreter exit, and
// reported by _pyramid_cache().
#include "pyramid_memory.h"

#include "state.h"

namespace ordano::sift {
namespace {

void release_pyramid_memory() { state.pyramid_memory.close(); }

}  // namespace

int prepare_pyramid_memory() {
    static bool released_at_exit = false;
    if (state.pyramid_memory.prepare() < 0) return -1;
    // Without the hook the process keeps the blocks to its end, as it keeps any other memory.
    if (!released_at_exit) released_at_exit = Py_AtExit(release_pyramid_memory) == 0;
    return 0;
}

PyObject* pyramid_cache_body(PyObject* const*) {
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(state.pyramid_memory.kept()),
                         static_cast<Py_ssize_t>(state.pyramid_memory.bound()));
}

}  // namespace ordano::sift
