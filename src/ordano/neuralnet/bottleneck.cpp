// Bottleneck: the residual block, basic (two 3x3 convolutions) or bottleneck (1x1, 3x3, 1x1).
#include "classes.h"
#include "python_ops.h"

namespace ordano::tovrin {
namespace {

using namespace pybind11::literals;

PyObject* init_body(PyObject* const* args) {
    return new_reference([args] {
        py::handle self(args[0]), in_channels(args[1]), out_channels(args[2]), stride(args[3]), n_unit(args[4]),
            downsample(args[5]), groups(args[6]), base_width(args[7]), dilation(args[8]);
        py::object norm_layer = py::reinterpret_borrow<py::object>(args[9]);
        init_module_base("Bottleneck", self);
        if (norm_layer.is_none()) norm_layer = torch_nn("BatchNorm2d");
        // Assigned in this order because PyTorch registers children as they are assigned: the
        // shortcut module, when given, comes first in the tree and the state dictionary.
        self.attr("n_unit") = n_unit;
        self.attr("downsample") = downsample;
        if (equals(self.attr("n_unit"), 2)) {
            if (rt::assertions_enabled() &&
                !(equals(groups, 1) && equals(base_width, 64) && equals(dilation, 1))) {
                PyErr_SetNone(PyExc_AssertionError);
                throw py::error_already_set();
            }
            self.attr("conv1") = torch_nn("Conv2d")(
                "in_channels"_a = in_channels, "out_channels"_a = out_channels, "kernel_size"_a = 3,
                "stride"_a = stride, "padding"_a = 1, "groups"_a = 1, "dilation"_a = 1, "bias"_a = false);
            self.attr("bn1") = norm_layer(out_channels);
            self.attr("conv2") = torch_nn("Conv2d")(
                "in_channels"_a = out_channels, "out_channels"_a = out_channels, "kernel_size"_a = 3, "stride"_a = 1,
                "padding"_a = 1, "groups"_a = 1, "dilation"_a = 1, "bias"_a = false);
            self.attr("bn2") = norm_layer(out_channels);
        } else if (equals(self.attr("n_unit"), 3)) {
            // int() truncates the scaled width before the groups multiply it.
            py::object width = py::int_(out_channels * (base_width / py::float_(64.0))) * groups;
            self.attr("conv1") = torch_nn("Conv2d")("in_channels"_a = in_channels, "out_channels"_a = width,
                                                    "kernel_size"_a = 1, "stride"_a = 1, "bias"_a = false);
            self.attr("bn1") = norm_layer(width);
            self.attr("conv2") = torch_nn("Conv2d")(
                "in_channels"_a = width, "out_channels"_a = width, "kernel_size"_a = 3, "stride"_a = stride,
                "padding"_a = dilation, "groups"_a = groups, "dilation"_a = dilation, "bias"_a = false);
            self.attr("bn2") = norm_layer(width);
            self.attr("conv3") = torch_nn("Conv2d")("in_channels"_a = width,
                                                    "out_channels"_a = out_channels * self.attr("expand"),
                                                    "kernel_size"_a = 1, "stride"_a = 1, "bias"_a = false);
            self.attr("bn3") = norm_layer(out_channels * self.attr("expand"));
        }
        self.attr("relu") = torch_nn("ReLU")("inplace"_a = true);
        return py::none();
    });
}

PyObject* forward_body(PyObject* const* args) {
    return new_reference([args] {
        py::handle self(args[0]);
        py::object residual = py::reinterpret_borrow<py::object>(args[1]);
        py::object x = apply(self, "conv1", residual);
        x = apply(self, "bn1", x);
        x = apply(self, "relu", x);
        x = apply(self, "conv2", x);
        x = apply(self, "bn2", x);
        if (equals(self.attr("n_unit"), 3)) {
            x = apply(self, "relu", x);
            x = apply(self, "conv3", x);
            x = apply(self, "bn3", x);
        }
        // The shortcut comes after the main path; the sum is a new tensor, so the in-place ReLU
        // never touches the caller's input.
        if (!self.attr("downsample").is_none()) residual = apply(self, "downsample", residual);
        x = x + residual;
        return apply(self, "relu", x);
    });
}

using rt::Kind;

const rt::FunctionDecl init_decl{
    .name = "__init__",
    .qualname = "Bottleneck.__init__",
    .params = {{.name = "self"},
               {.name = "in_channels", .kind = Kind::ExactInt, .annotation = "int"},
               {.name = "out_channels", .kind = Kind::ExactInt, .annotation = "int"},
               {.name = "stride", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
               {.name = "n_unit", .annotation = "Literal[2, 3]", .value = rt::integer(3)},
               {.name = "downsample", .annotation = "Optional[torch.nn.Module]", .value = rt::none},
               {.name = "groups", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
               {.name = "base_width", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(64)},
               {.name = "dilation", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
               {.name = "norm_layer", .annotation = "Optional[Callable[..., torch.nn.Module]]", .value = rt::none}},
    .returns = "None",
    .doc = "\n        n_unit: the number of convolution layers in one block; 2 for the 18- and 34-layer networks,\n"
           "        3 for the 50-, 101- and 152-layer networks\n        ",
    .line = __LINE__,
    .body = init_body};

const rt::FunctionDecl forward_decl{.name = "forward",
                                    .qualname = "Bottleneck.forward",
                                    .params = {{.name = "self"}, {.name = "x", .annotation = "torch.Tensor"}},
                                    .returns = "torch.Tensor",
                                    .line = __LINE__,
                                    .body = forward_body};

}  // namespace

PyObject* bottleneck_class() {
    rt::Ref bases(module_bases());
    if (!bases) return nullptr;
    return rt::make_class("Bottleneck", bases.get(),
                          {{"__annotations__", Py_BuildValue("{s:s}", "expand", "int")},
                           {"expand", PyLong_FromLong(4)},
                           {"__init__", rt::make_function(init_decl)},
                           {"forward", rt::make_function(forward_decl)}});
}

}  // namespace ordano::tovrin
