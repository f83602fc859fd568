// ordano.neuralnet.tovrin: residual networks as PyTorch modules (Bottleneck, Tovrin), the depth
// presets Tovrin18 ... Tovrin152 and LayerFeature, feature heads on a network's four stages.
#include "classes.h"
#include "python_ops.h"

namespace ordano::tovrin {
namespace {

// The single parameter every preset takes: an exact int n_class defaulting to 1000, checked and
// filled in by rt::Args before the body runs.
constexpr rt::Param preset_params[] = {
    {.name = "n_class", .kind = rt::Kind::ExactInt, .annotation = "int", .value = rt::integer(1000)}};

// Tovrin(n_layers=[...], n_class=n_class[, n_unit=2]): `Tovrin` is read at each call, so a
// rebinding of the module attribute changes what the presets build.
template <int... Blocks>
PyObject* preset(PyObject* const* args, bool basic) {
    const rt::Args<preset_params> arg(args);
    PyObject* n_class = arg.get<"n_class">();
    // A Python list of the four stage block counts; if building it fails, the global lookup is
    // skipped so that the list's exception is the one reported.
    Ref n_layers(Py_BuildValue("[iiii]", Blocks...));
    Ref network(n_layers ? rt::global("Tovrin") : nullptr);
    if (!network) return nullptr;
    // Only the basic presets (Tovrin18 and Tovrin34) pass n_unit=2; the deeper ones leave n_unit
    // to Tovrin's own default.
    if (basic) return rt::call(network.get(), {}, {{"n_layers", n_layers}, {"n_class", n_class}, {"n_unit", 2}});
    return rt::call(network.get(), {}, {{"n_layers", n_layers}, {"n_class", n_class}});
}

PyObject* Tovrin18_body(PyObject* const* args) { return preset<2, 2, 2, 2>(args, true); }
PyObject* Tovrin34_body(PyObject* const* args) { return preset<3, 4, 6, 3>(args, true); }
// Same block counts as Tovrin34; the two differ only in the n_unit argument left out here.
PyObject* Tovrin50_body(PyObject* const* args) { return preset<3, 4, 6, 3>(args, false); }
PyObject* Tovrin101_body(PyObject* const* args) { return preset<3, 4, 23, 3>(args, false); }
PyObject* Tovrin152_body(PyObject* const* args) { return preset<3, 8, 36, 3>(args, false); }

// Declares <preset>_decl with the preset's name as its Python name, the shared parameter list, the
// line of the expansion and <preset>_body as the body.
#define ORDANO_PRESET(preset)                                                                                    \
    const rt::FunctionDecl preset##_decl{                                                                         \
        .name = #preset,                                                                                          \
        .params = rt::param_list(preset_params),                                                                  \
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
    // The first function's __defaults__ tuple is kept and set on every function, the first
    // included, so all five hold the same object.
    for (const rt::FunctionDecl* decl : {&Tovrin18_decl, &Tovrin34_decl, &Tovrin50_decl, &Tovrin101_decl, &Tovrin152_decl}) {
        Ref function(rt::make_function(*decl));
        if (!function) return -1;
        if (!shared) shared.reset(PyObject_GetAttrString(function.get(), "__defaults__"));
        if (!shared || PyObject_SetAttrString(function.get(), "__defaults__", shared.get()) < 0) return -1;
        // Ownership of the function passes to bind; any failed step returns -1 with the earlier
        // presets already bound.
        if (m.bind(decl->name, function.release()) < 0) return -1;
    }
    return 0;
}

// Run as the main program: build the 50-layer network, print it, run one random image through it.
int demonstration(rt::Module& m) {
    // m.line is set before each statement so that an error is reported at that statement's line.
    m.line = __LINE__;
    Ref print(m.builtin("print"));
    if (!print) return -1;
    m.line = __LINE__;
    Ref make(rt::global("Tovrin50"));
    // A failed lookup or call hands bind a null, and the step fails through bind's result.
    if (m.bind("model", make ? rt::call(make.get(), {}) : nullptr) < 0) return -1;
    m.line = __LINE__;
    // The model is read back from the module globals, as the statement `print(model)` would read
    // it, rather than reusing the object just made.
    Ref model(rt::global("model"));
    if (!model || !Ref(rt::call(print.get(), {model.get()}))) return -1;
    m.line = __LINE__;
    Ref randn(rt::global_attr("torch", "randn"));
    // torch.randn(1, 3, 224, 224): a batch of one three-channel 224 × 224 image.
    if (m.bind("input", randn ? rt::call(randn.get(), {1, 3, 224, 224}) : nullptr) < 0) return -1;
    m.line = __LINE__;
    // model and input are looked up again for `out = model(input)`; input is read only when model
    // was found.
    model.reset(rt::global("model"));
    Ref input(model ? rt::global("input") : nullptr);
    if (m.bind("out", input ? rt::call(model.get(), {input.get()}) : nullptr) < 0) return -1;
    m.line = __LINE__;
    Ref shape(rt::global_attr("out", "shape"));
    // Returns 0 only when both the shape lookup and the print call succeed.
    return shape && Ref(rt::call(print.get(), {shape.get()})) ? 0 : -1;
}

int body(rt::Module& m) {
    m.line = __LINE__;
    // The order is torch, then the typing names, the relative utils import, the three classes and
    // the presets; the demonstration runs last, only as the main program.
    if (m.import("torch", "torch") < 0) return -1;
    m.line = __LINE__;
    for (const char* name : {"Callable", "List", "Optional", "Literal", "Tuple"})
        if (m.from_import(name, "typing", name) < 0) return -1;
    m.line = __LINE__;
    // `from . import utils`: a relative import at level 1 with an empty module name.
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
    // is_main can itself fail, giving -1 with an exception set.
    const int main = m.is_main();
    if (main < 0) return -1;
    return main ? demonstration(m) : 0;
}

const rt::ModuleDecl module_decl{
    "tovrin", "ordano.neuralnet.tovrin", "neuralnet/tovrin",
    "Residual networks on PyTorch: blocks, depth presets and stage feature heads.", body};

}  // namespace
}  // namespace ordano::tovrin

// Python's entry point for the extension module; module_init builds the module from module_decl
// and runs body.
PyMODINIT_FUNC PyInit_tovrin() { return ordano::rt::module_init(ordano::tovrin::module_decl); }
