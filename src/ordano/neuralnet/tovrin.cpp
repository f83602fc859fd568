// ordano.neuralnet.tovrin: residual networks as PyTorch modules (Bottleneck, Tovrin), the depth
// presets Tovrin18 ... Tovrin152 and LayerFeature, feature heads on a network's four stages.
#include "classes.h"
#include "python_ops.h"

namespace ordano::tovrin {
namespace {

using namespace pybind11::literals;
using rt::Ref;

// Tovrin(n_layers=[...], n_class=n_class[, n_unit=2]): `Tovrin` is read at each call, so a
// rebinding of the module attribute changes what the presets build.
template <int... Blocks>
PyObject* preset(PyObject* n_class, bool basic) {
    return new_reference([n_class, basic] {
        py::list n_layers(py::make_tuple(Blocks...));
        py::object network = global("Tovrin");
        if (basic) return network("n_layers"_a = n_layers, "n_class"_a = py::handle(n_class), "n_unit"_a = 2);
        return network("n_layers"_a = n_layers, "n_class"_a = py::handle(n_class));
    });
}

PyObject* Tovrin18_body(PyObject* const* args) { return preset<2, 2, 2, 2>(args[0], true); }
PyObject* Tovrin34_body(PyObject* const* args) { return preset<3, 4, 6, 3>(args[0], true); }
PyObject* Tovrin50_body(PyObject* const* args) { return preset<3, 4, 6, 3>(args[0], false); }
PyObject* Tovrin101_body(PyObject* const* args) { return preset<3, 4, 23, 3>(args[0], false); }
PyObject* Tovrin152_body(PyObject* const* args) { return preset<3, 8, 36, 3>(args[0], false); }

#define ORDANO_PRESET(preset)                                                                                    \
    const rt::FunctionDecl preset##_decl{                                                                         \
        .name = #preset,                                                                                          \
        .params = {{.name = "n_class", .kind = rt::Kind::ExactInt, .annotation = "int", .value = rt::integer(1000)}}, \
        .line = __LINE__,                                                                                         \
        .body = preset##_body};
ORDANO_PRESET(Tovrin18)
ORDANO_PRESET(Tovrin34)
ORDANO_PRESET(Tovrin50)
ORDANO_PRESET(Tovrin101)
ORDANO_PRESET(Tovrin152)
#undef ORDANO_PRESET

// The presets share one defaults tuple, as equal constant defaults of one module's code are one object.
int define_presets(rt::Module& m) {
    Ref shared;
    for (const rt::FunctionDecl* decl : {&Tovrin18_decl, &Tovrin34_decl, &Tovrin50_decl, &Tovrin101_decl, &Tovrin152_decl}) {
        Ref function(rt::make_function(*decl));
        if (!function) return -1;
        if (!shared) shared.reset(PyObject_GetAttrString(function.get(), "__defaults__"));
        if (!shared || PyObject_SetAttrString(function.get(), "__defaults__", shared.get()) < 0) return -1;
        if (m.bind(decl->name, function.release()) < 0) return -1;
    }
    return 0;
}

// Run as the main program: build the 50-layer network, print it, run one random image through it.
int demonstration(rt::Module& m) {
    m.line = __LINE__;
    Ref print(m.builtin("print"));
    if (!print) return -1;
    m.line = __LINE__;
    if (m.bind("model", new_reference([] { return global("Tovrin50")(); })) < 0) return -1;
    m.line = __LINE__;
    if (!Ref(new_reference([&print] { return py::handle(print.get())(global("model")); }))) return -1;
    m.line = __LINE__;
    if (m.bind("input", new_reference([] { return global("torch").attr("randn")(1, 3, 224, 224); })) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("out", new_reference([] { return global("model")(global("input")); })) < 0) return -1;
    m.line = __LINE__;
    return Ref(new_reference([&print] { return py::handle(print.get())(global("out").attr("shape")); })) ? 0 : -1;
}

int body(rt::Module& m) {
    m.line = __LINE__;
    if (m.import("torch", "torch") < 0) return -1;
    m.line = __LINE__;
    for (const char* name : {"Callable", "List", "Optional", "Literal", "Tuple"})
        if (m.from_import(name, "typing", name) < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("utils", "", "utils", 1) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("Bottleneck", bottleneck_class()) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("Tovrin", tovrin_class()) < 0) return -1;
    m.line = __LINE__;
    if (m.bind("LayerFeature", layer_feature_class()) < 0) return -1;
    m.line = __LINE__;
    if (define_presets(m) < 0) return -1;
    m.line = __LINE__;
    const int main = m.is_main();
    if (main < 0) return -1;
    return main ? demonstration(m) : 0;
}

const rt::ModuleDecl module_decl{
    "tovrin", "ordano.neuralnet.tovrin", "neuralnet/tovrin",
    "Residual networks on PyTorch: blocks, depth presets and stage feature heads.", body};

}  // namespace
}  // namespace ordano::tovrin

PyMODINIT_FUNC PyInit_tovrin() { return ordano::rt::module_init(ordano::tovrin::module_decl); }
