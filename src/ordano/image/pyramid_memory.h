// The memory behind SIFT.detect's pyramids: the module's block cache, which keeps the data of freed
// pyramid arrays warm for the next call, and _pyramid_cache(), its accounting.
#pragma once
#include "ordano/runtime/function.h"

namespace ordano::sift {

// Makes the cache's NumPy handler and gives the cache back at interpreter exit; at load, with the GIL.
int prepare_pyramid_memory();

// _pyramid_cache(), no parameters: (bytes kept, bytes the cache may keep now).
PyObject* pyramid_cache_body(PyObject* const* args);

}  // namespace ordano::sift
