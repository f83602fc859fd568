// Tovrin: the residual network (stem, four stages of blocks, pooling, classifier), its stage
// builder make_layer and its weight initialisation.
#include <tuple>

#include "classes.h"
#include "python_ops.h"

namespace ordano::tovrin {
namespace {

using namespace pybind11::literals;

py::object expansion(py::handle self) { return self.attr("expand")[self.attr("n_unit")]; }

PyObject* init_body(PyObject* const* args) {
    return new_reference([args] {
        py::handle self(args[0]), n_layers(args[1]), n_class(args[2]), n_unit(args[3]), init_bn_0(args[4]),
            groups(args[5]), base_width(args[6]), norm_layer(args[8]);
        py::object dilate_conv = py::reinterpret_borrow<py::object>(args[7]);
        init_module_base("Tovrin", self);
        self.attr("n_unit") = n_unit;
        self.attr("groups") = groups;
        self.attr("base_width") = base_width;
        self.attr("norm_layer") =
            norm_layer.is_none() ? torch_nn("BatchNorm2d") : py::reinterpret_borrow<py::object>(norm_layer);
        if (dilate_conv.is_none()) dilate_conv = py::list(py::make_tuple(false, false, false));

        self.attr("conv1") = torch_nn("Conv2d")("in_channels"_a = 3, "out_channels"_a = self.attr("init_channels"),
                                                "kernel_size"_a = 7, "stride"_a = 2, "padding"_a = 3, "bias"_a = false);
        self.attr("bn1") = self.attr("norm_layer")(self.attr("init_channels"));
        self.attr("relu") = torch_nn("ReLU")("inplace"_a = true);
        self.attr("maxpool") = torch_nn("MaxPool2d")("kernel_size"_a = 3, "stride"_a = 2, "padding"_a = 1);
        // Stages are built in order: each continues from the channel count the previous one left.
        // One read per statement, since C++ leaves the order of call arguments open: the method,
        // then n_layers[k], then dilate_conv[k - 1], as the calls are written.
        py::object make_layer = self.attr("make_layer");
        py::object n_layer = n_layers[py::int_(0)];
        self.attr("layer1") = make_layer("channels"_a = 64, "n_layer"_a = n_layer);
        static constexpr std::tuple<const char*, int, int> strided_stages[] = {
            {"layer2", 128, 1}, {"layer3", 256, 2}, {"layer4", 512, 3}};
        for (const auto& [name, channels, k] : strided_stages) {
            make_layer = self.attr("make_layer");
            n_layer = n_layers[py::int_(k)];
            py::object dilate = dilate_conv[py::int_(k - 1)];
            self.attr(name) = make_layer("channels"_a = channels, "n_layer"_a = n_layer, "stride"_a = 2,
                                         "dilate_conv"_a = dilate);
        }
        self.attr("avgpool") = torch_nn("AdaptiveAvgPool2d")(py::make_tuple(1, 1));
        self.attr("fc") = torch_nn("Linear")(py::int_(512) * expansion(self), n_class);

        // The random draws follow self.modules(), so a fixed seed gives fixed weights.
        for (py::handle m : self.attr("modules")()) {
            py::object nn = torch_nn();
            if (py::isinstance(m, nn.attr("Conv2d"))) {
                nn.attr("init").attr("kaiming_normal_")(m.attr("weight"), "mode"_a = "fan_out",
                                                        "nonlinearity"_a = "relu");
            } else if (py::isinstance(m, py::make_tuple(nn.attr("BatchNorm2d"), nn.attr("GroupNorm")))) {
                nn.attr("init").attr("constant_")(m.attr("weight"), 1);
                nn.attr("init").attr("constant_")(m.attr("bias"), 0);
            }
        }
        // Zeroing each block's last norm makes a new block pass its shortcut through.
        if (truth(init_bn_0)) {
            for (py::handle m : self.attr("modules")()) {
                if (!py::isinstance(m, global("Bottleneck"))) continue;
                if (equals(n_unit, 3) && !m.attr("bn3").attr("weight").is_none())
                    torch_nn("init").attr("constant_")(m.attr("bn3").attr("weight"), 0);
                else if (equals(n_unit, 2) && !m.attr("bn2").attr("weight").is_none())
                    torch_nn("init").attr("constant_")(m.attr("bn2").attr("weight"), 0);
            }
        }
        return py::none();
    });
}

PyObject* make_layer_body(PyObject* const* args) {
    return new_reference([args] {
        py::handle self(args[0]), channels(args[1]), n_layer(args[2]), dilate_conv(args[4]);
        py::object stride = py::reinterpret_borrow<py::object>(args[3]);
        py::object dilation = self.attr("dilation");
        // A dilated stage keeps its spatial size and widens the dilation of its later blocks.
        if (truth(dilate_conv)) {
            py::object product = py::reinterpret_steal<py::object>(
                PyNumber_InPlaceMultiply(self.attr("dilation").ptr(), stride.ptr()));
            if (!product) throw py::error_already_set();
            self.attr("dilation") = product;
            stride = py::int_(1);
        }
        py::object downsample = py::none();
        if (!equals(stride, 1) || compare_bool(self.attr("init_channels"), channels * expansion(self), Py_NE)) {
            py::object conv = torch_nn("Conv2d")("in_channels"_a = self.attr("init_channels"),
                                                 "out_channels"_a = channels * expansion(self), "kernel_size"_a = 1,
                                                 "stride"_a = stride, "bias"_a = false);
            downsample = torch_nn("Sequential")(conv, self.attr("norm_layer")(channels * expansion(self)));
        }
        py::list layers;
        layers.append(global("Bottleneck")(
            "in_channels"_a = self.attr("init_channels"), "out_channels"_a = channels, "stride"_a = stride,
            "n_unit"_a = self.attr("n_unit"), "downsample"_a = downsample, "groups"_a = self.attr("groups"),
            "base_width"_a = self.attr("base_width"), "dilation"_a = dilation,
            "norm_layer"_a = self.attr("norm_layer")));
        self.attr("init_channels") = channels * expansion(self);
        const long long count = PyLong_AsLongLong(n_layer.ptr());
        if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
        for (long long i = 1; i < count; ++i)
            layers.append(global("Bottleneck")(
                "in_channels"_a = self.attr("init_channels"), "out_channels"_a = channels,
                "n_unit"_a = self.attr("n_unit"), "groups"_a = self.attr("groups"),
                "base_width"_a = self.attr("base_width"), "dilation"_a = self.attr("dilation"),
                "norm_layer"_a = self.attr("norm_layer")));
        return torch_nn("Sequential")(*layers);
    });
}

PyObject* forward_body(PyObject* const* args) {
    return new_reference([args]() -> py::object {
        py::handle self(args[0]), return_layer(args[2]);
        py::object x = apply(self, "conv1", args[1]);
        x = apply(self, "bn1", x);
        x = apply(self, "relu", x);
        x = apply(self, "maxpool", x);
        py::object x1 = apply(self, "layer1", x);
        py::object x2 = apply(self, "layer2", x1);
        py::object x3 = apply(self, "layer3", x2);
        py::object x4 = apply(self, "layer4", x3);
        x = apply(self, "avgpool", x4);
        x = x.attr("view")(x.attr("size")(0), -1);
        x = apply(self, "fc", x);
        if (truth(return_layer)) return py::make_tuple(x, py::make_tuple(x1, x2, x3, x4));
        return x;
    });
}

using rt::Kind;

const rt::FunctionDecl init_decl{
    .name = "__init__",
    .qualname = "Tovrin.__init__",
    .params = {{.name = "self"},
               {.name = "n_layers"},
               {.name = "n_class", .value = rt::integer(1000)},
               {.name = "n_unit", .annotation = "Literal[2, 3]", .value = rt::integer(3)},
               {.name = "init_bn_0", .annotation = "bool", .value = rt::boolean(false)},
               {.name = "groups", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
               {.name = "base_width", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(64)},
               {.name = "dilate_conv", .kind = Kind::ExactList, .annotation = "Optional[List[bool]]", .value = rt::none},
               {.name = "norm_layer", .annotation = "Optional[Callable[..., torch.nn.Module]]", .value = rt::none}},
    .returns = "None",
    .line = __LINE__,
    .body = init_body};

const rt::FunctionDecl make_layer_decl{
    .name = "make_layer",
    .qualname = "Tovrin.make_layer",
    .params = {{.name = "self"},
               {.name = "channels", .kind = Kind::ExactInt, .annotation = "int"},
               {.name = "n_layer", .kind = Kind::ExactInt, .annotation = "int"},
               {.name = "stride", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
               {.name = "dilate_conv", .annotation = "bool", .value = rt::boolean(false)}},
    .returns = "torch.nn.Sequential",
    .line = __LINE__,
    .body = make_layer_body};

const rt::FunctionDecl forward_decl{
    .name = "forward", .qualname = "Tovrin.forward", .params = forward_params(), .line = __LINE__, .body = forward_body};

}  // namespace

PyObject* tovrin_class() {
    rt::Ref bases(module_bases());
    if (!bases) return nullptr;
    return rt::make_class("Tovrin", bases.get(),
                          {{"init_channels", PyLong_FromLong(64)},
                           {"dilation", PyLong_FromLong(1)},
                           {"expand", Py_BuildValue("{i:i,i:i}", 2, 1, 3, 4)},
                           {"__init__", rt::make_function(init_decl)},
                           {"make_layer", rt::make_function(make_layer_decl)},
                           {"forward", rt::make_function(forward_decl)}});
}

}  // namespace ordano::tovrin
