// The class statements of ordano.neuralnet.tovrin. Each returns the new class (a new reference),
// or nullptr with an exception set; they must run in this order, since building the default
// model of `LayerFeature` reads the module's `Tovrin` and `Bottleneck`.
#pragma once
#include <Python.h>

namespace ordano::tovrin {

PyObject* bottleneck_class();
PyObject* tovrin_class();
PyObject* layer_feature_class();

}  // namespace ordano::tovrin
