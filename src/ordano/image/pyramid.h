// The scale space of SIFT.detect: the enlargement of the input, the Gaussian and difference-of-Gaussian
// pyramids, built natively while the module's ndimage global is SciPy's own and through it otherwise.
#pragma once
#include <vector>

#include "ordano/runtime/runtime.h"

namespace ordano::sift {

// Notes the scipy.ndimage module, its gaussian_filter and zoom, and numpy with its array as the
// module body bound them: the native path stands in for exactly these.
int remember_libraries();

// True while the module globals `ndimage` and `numpy` and the functions detect calls on them are
// still the ones remembered at load. Read once per detect.
bool libraries_are_ours();

// ndimage.zoom(image, 2, order=1), computed natively when `native` and image is a 2-D float32 array.
PyObject* enlarge(PyObject* image, bool native);

// Whether the enlargement of `image` can wait for build_pyramids, which then writes it straight into
// the first octave's stack instead of an array of its own: on the native route, for a 2-D float32
// image. The shape the enlarged image will have, (2 * rows, 2 * cols), stands in for it until then.
bool enlarges_later(PyObject* image, bool native);
PyObject* enlarged_shape(PyObject* image);

// Refuses (MemoryError naming n_group, or the image when even one group would not fit) an n_group
// whose scale space this machine cannot hold, before anything is built: the blur schedule alone loops
// n_group + 2 times. `enlarged_later`: the first octave is `image` enlarged.
int check_n_group(PyObject* self, PyObject* image, bool enlarged_later, long n_layer);

// Builds and stores gaussian_images and dog_images for n_layer octaves from `image` (enlarged first
// when `enlarge_first`) with the blur schedule `sigmas`; 0, or -1 with an exception set. The
// Gaussian stacks built natively and found to hold finite values only are added to `finite`.
int build_pyramids(PyObject* self, rt::Ref image, bool enlarge_first, PyObject* sigmas, long n_layer, bool native,
                   std::vector<rt::Ref>* finite);

}  // namespace ordano::sift
