// LayerFeature: a small feature head (1x1 convolution, average pooling, flattening, linear layer)
// on each of the four stage outputs of a wrapped residual network.
#include "classes.h"
#include "python_ops.h"

namespace ordano::tovrin {
namespace {

using namespace pybind11::literals;

// int(side / k): the side of a map pooled with window and stride k (true division, truncated).
py::object pooled_side(py::handle side, py::handle kernel_size) { return py::int_(side / kernel_size); }

// Values per sample after pooling a (channels, h, w) map: (channels * int(h / k)) * int(w / k).
py::object head_width(py::handle channels, py::handle shape, py::handle kernel_size) {
    py::object rows = channels * pooled_side(shape[py::int_(0)], kernel_size);
    return rows * pooled_side(shape[py::int_(1)], kernel_size);
}

// Heads 1 to 3: 1x1 convolution to `layer_channels[i]`, pooling, flattening, linear layer.
py::object convolution_head(py::handle self, const char* stage, int i, py::handle feature_size,
                            py::handle layer_channels, py::handle layer_shapes, py::handle kernel_size) {
    py::object index = py::int_(i);
    py::object nn = torch_nn();
    py::object conv = nn.attr("Conv2d")(self.attr("res").attr(stage)[py::int_(-1)].attr("conv3").attr("out_channels"),
                                        layer_channels[index], "kernel_size"_a = 1, "stride"_a = 1, "padding"_a = 0,
                                        "bias"_a = false);
    py::object pool = nn.attr("AvgPool2d")("kernel_size"_a = kernel_size, "stride"_a = kernel_size);
    py::object width = head_width(layer_channels[index], layer_shapes[index], kernel_size);
    py::object reshape = global("utils").attr("Reshape")(py::make_tuple(-1, width));
    py::object linear = nn.attr("Linear")(width, feature_size[index]);
    return nn.attr("Sequential")(conv, pool, reshape, linear);
}

PyObject* init_body(PyObject* const* args) {
    return new_reference([args] {
        py::handle self(args[0]), model(args[1]), feature_size(args[2]), layer_channels(args[3]), layer_shapes(args[4]),
            kernel_size(args[5]);
        init_module_base("LayerFeature", self);
        self.attr("res") = model;
        self.attr("lf1") = convolution_head(self, "layer1", 0, feature_size, layer_channels, layer_shapes, kernel_size);
        self.attr("lf2") = convolution_head(self, "layer2", 1, feature_size, layer_channels, layer_shapes, kernel_size);
        self.attr("lf3") = convolution_head(self, "layer3", 2, feature_size, layer_channels, layer_shapes, kernel_size);
        // The last stage is wide enough already: it is pooled without a convolution.
        py::object nn = torch_nn();
        py::object pool = nn.attr("AvgPool2d")("kernel_size"_a = kernel_size, "stride"_a = kernel_size);
        py::object channels = self.attr("res").attr("layer4")[py::int_(-1)].attr("conv3").attr("out_channels");
        py::object width = head_width(channels, layer_shapes[py::int_(3)], kernel_size);
        py::object reshape = global("utils").attr("Reshape")(py::make_tuple(-1, width));
        py::object linear = nn.attr("Linear")(width, feature_size[py::int_(3)]);
        self.attr("lf4") = nn.attr("Sequential")(pool, reshape, linear);

        // Fresh weights drawn in a fixed order (convolutions, then linear layers), so a fixed seed
        // gives fixed heads.
        static constexpr std::pair<const char*, const char*> drawn[] = {
            {"lf1", "0"}, {"lf2", "0"}, {"lf3", "0"}, {"lf1", "3"}, {"lf2", "3"}, {"lf3", "3"}, {"lf4", "2"}};
        for (const auto& [head, key] : drawn) {
            py::object layer = self.attr(head).attr("_modules")[key];
            torch_nn("init").attr("kaiming_normal_")(layer.attr("weight").attr("data"));
        }
        return py::none();
    });
}

PyObject* forward_body(PyObject* const* args) {
    return new_reference([args]() -> py::object {
        py::handle self(args[0]), x(args[1]), return_layer(args[2]);
        py::object result = self.attr("res")(x, "return_layer"_a = true);
        auto own = [](PyObject* p) { return py::reinterpret_steal<py::object>(p); };
        PyObject* pair[2];
        if (rt::unpack(result.ptr(), 2, pair) < 0) throw py::error_already_set();
        py::object logits = own(pair[0]), stages = own(pair[1]);
        PyObject* outputs[4];
        if (rt::unpack(stages.ptr(), 4, outputs) < 0) throw py::error_already_set();
        py::object x1 = own(outputs[0]), x2 = own(outputs[1]), x3 = own(outputs[2]), x4 = own(outputs[3]);
        const bool with_layers = truth(return_layer);
        // One statement per head: the heads run in order (hooks see lf1 first).
        py::object f1 = apply(self, "lf1", x1);
        py::object f2 = apply(self, "lf2", x2);
        py::object f3 = apply(self, "lf3", x3);
        py::object f4 = apply(self, "lf4", x4);
        py::tuple features = py::make_tuple(f1, f2, f3, f4);
        if (with_layers) return py::make_tuple(features, py::make_tuple(x1, x2, x3, x4));
        return features;
    });
}

// The defaults of __init__, made once and shared by every call: above all one 50-layer network, the
// model of every LayerFeature built without one.
PyObject* default_model() {
    return new_reference([] { return global("Tovrin")("n_layers"_a = py::list(py::make_tuple(3, 4, 6, 3))); });
}
PyObject* default_feature_size() { return Py_BuildValue("[iiii]", 16, 16, 16, 176); }
PyObject* default_layer_channels() { return Py_BuildValue("[iii]", 16, 32, 64); }
PyObject* default_layer_shapes() { return Py_BuildValue("[(ii)(ii)(ii)(ii)]", 56, 56, 28, 28, 14, 14, 7, 7); }

using rt::Kind;

const rt::FunctionDecl init_decl{
    .name = "__init__",
    .qualname = "LayerFeature.__init__",
    .params = {{.name = "self"},
               {.name = "model", .annotation = "torch.nn.Module", .value = rt::made(default_model)},
               {.name = "feature_size", .kind = Kind::ExactList, .annotation = "List[int]",
                .value = rt::made(default_feature_size)},
               {.name = "layer_channels", .kind = Kind::ExactList, .annotation = "List[int]",
                .value = rt::made(default_layer_channels)},
               {.name = "layer_shapes", .kind = Kind::ExactList, .annotation = "List[Tuple[int, int]]",
                .value = rt::made(default_layer_shapes)},
               {.name = "kernel_size", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(7)}},
    .returns = "None",
    .doc = "\n        残差网络各阶段的输出 x1, x2, x3, x4 的尺寸为 (batch_size, channels, height, width)，\n"
           "        layer_shapes 给出它们的 (height, width)\n        ",
    .line = __LINE__,
    .body = init_body};

const rt::FunctionDecl forward_decl{
    .name = "forward", .qualname = "LayerFeature.forward", .params = forward_params(), .line = __LINE__, .body = forward_body};

}  // namespace

PyObject* layer_feature_class() {
    rt::Ref bases(module_bases());
    if (!bases) return nullptr;
    // Made first, alone: its defaults call the module's Tovrin.
    rt::Ref init(rt::make_function(init_decl));
    if (!init) return nullptr;
    return rt::make_class("LayerFeature", bases.get(),
                          {{"__init__", init.release()}, {"forward", rt::make_function(forward_decl)}});
}

}  // namespace ordano::tovrin
