// Bottleneck: the residual block, basic (two 3x3 convolutions) or bottleneck (1x1, 3x3, 1x1).
#include "classes.h"
#include "python_ops.h"

namespace ordano::tovrin {
namespace {

// `torch.nn.Conv2d(**keywords)`, the class read at each use.
PyObject* conv2d(std::initializer_list<rt::Keyword> keywords) {
    // The Conv2d class is looked up again on every call and never cached, so each layer is built
    // from whatever the module's `torch` name holds at that moment.
    Ref conv(torch_nn("Conv2d"));
    // A failed lookup returns nullptr with the error set. `assign` in the callers turns that into
    // -1. The layer receives keyword arguments only.
    return conv ? rt::call(conv.get(), {}, keywords) : nullptr;
}

// The basic block's layers: two 3x3 convolutions, each with its norm.
int basic_layers(PyObject* self, PyObject* in_channels, PyObject* out_channels, PyObject* stride, PyObject* groups,
                 PyObject* base_width, PyObject* dilation, PyObject* norm_layer) {
    // This check runs only when assertions are enabled, and the basic block then requires groups
    // 1, base_width 64 and dilation 1. Each comparison runs only if the one before it was true. A
    // negative result is an error, and the combined answer goes to `rt::check_assert`.
    if (rt::assertions_enabled()) {
        int ok = rt::equals(groups, 1);
        if (ok > 0) ok = rt::equals(base_width, 64);
        if (ok > 0) ok = rt::equals(dilation, 1);
        if (ok < 0 || rt::check_assert(ok) < 0) return -1;
    }
    // conv1 carries the block's stride. A 3x3 kernel with padding 1 turns a 56x56 map into 28x28
    // at stride 2 and keeps it 56x56 at stride 1. It has no bias because a norm follows.
    if (assign(self, "conv1",
               conv2d({{"in_channels", in_channels}, {"out_channels", out_channels}, {"kernel_size", 3},
                       {"stride", stride}, {"padding", 1}, {"groups", 1}, {"dilation", 1}, {"bias", false}})) < 0)
        return -1;
    // `norm_layer` is called with the channel count alone, the way `BatchNorm2d(num_features)` is.
    if (assign(self, "bn1", rt::call(norm_layer, {out_channels})) < 0) return -1;
    // conv2 always uses stride 1, so only conv1 changes the spatial size. Its input is conv1's
    // out_channels.
    if (assign(self, "conv2",
               conv2d({{"in_channels", out_channels}, {"out_channels", out_channels}, {"kernel_size", 3},
                       {"stride", 1}, {"padding", 1}, {"groups", 1}, {"dilation", 1}, {"bias", false}})) < 0)
        return -1;
    // The block's output has out_channels channels, which matches the network's expansion of 1 for
    // n_unit 2.
    return assign(self, "bn2", rt::call(norm_layer, {out_channels}));
}

// The bottleneck block's layers: 1x1 down to the width, 3x3, 1x1 up to out_channels * expand.
int bottleneck_layers(PyObject* self, PyObject* in_channels, PyObject* out_channels, PyObject* stride,
                      PyObject* groups, PyObject* base_width, PyObject* dilation, PyObject* norm_layer) {
    // int() truncates the scaled width before the groups multiply it.
    Ref sixty_four(PyFloat_FromDouble(64.0));
    if (!sixty_four) return -1;
    // Example: out_channels 64, base_width 64 and groups 1 give 64 / 64.0 = 1.0, then 64 * 1.0 =
    // 64.0, int 64 and width 64. With base_width 4 and groups 32 the steps are 0.0625, 4.0, 4 and
    // a width of 128.
    Ref scale(PyNumber_TrueDivide(base_width, sixty_four.get()));
    if (!scale) return -1;
    Ref scaled(PyNumber_Multiply(out_channels, scale.get()));
    if (!scaled) return -1;
    Ref truncated(PyNumber_Long(scaled.get()));
    if (!truncated) return -1;
    Ref width(PyNumber_Multiply(truncated.get(), groups));
    if (!width) return -1;
    // conv1 is 1x1 at stride 1, so it only changes the channel count to width.
    if (assign(self, "conv1",
               conv2d({{"in_channels", in_channels}, {"out_channels", width}, {"kernel_size", 1}, {"stride", 1},
                       {"bias", false}})) < 0)
        return -1;
    if (assign(self, "bn1", rt::call(norm_layer, {width.get()})) < 0) return -1;
    // The 3x3 conv2 carries the stride, the groups and the dilation. A dilated 3x3 kernel spans 2
    // * dilation + 1 pixels, so padding equal to dilation keeps the spatial size at stride 1.
    if (assign(self, "conv2",
               conv2d({{"in_channels", width}, {"out_channels", width}, {"kernel_size", 3}, {"stride", stride},
                       {"padding", dilation}, {"groups", groups}, {"dilation", dilation}, {"bias", false}})) < 0)
        return -1;
    if (assign(self, "bn2", rt::call(norm_layer, {width.get()})) < 0) return -1;
    // conv3 is built from Conv2d directly, not through `conv2d`. The class is read before
    // `self.expand`.
    Ref conv(torch_nn("Conv2d"));
    if (!conv) return -1;
    // `self.expand` is the class attribute 4 unless the instance sets its own, so out_channels 64
    // gives conv3 256 output channels.
    Ref expand(PyObject_GetAttrString(self, "expand"));
    if (!expand) return -1;
    Ref channels(PyNumber_Multiply(out_channels, expand.get()));
    if (!channels) return -1;
    if (assign(self, "conv3",
               rt::call(conv.get(), {},
                    {{"in_channels", width}, {"out_channels", channels}, {"kernel_size", 1}, {"stride", 1},
                     {"bias", false}})) < 0)
        return -1;
    // `self.expand` is read and multiplied again for bn3, so bn3's feature count comes from the
    // same expression as conv3's output.
    expand.reset(PyObject_GetAttrString(self, "expand"));
    if (!expand) return -1;
    channels.reset(PyNumber_Multiply(out_channels, expand.get()));
    if (!channels) return -1;
    return assign(self, "bn3", rt::call(norm_layer, {channels.get()}));
}

using rt::Kind;

// The int-typed parameters are checked as exact ints, while n_unit, downsample and norm_layer are
// taken as given. The defaults are stride 1, n_unit 3, no shortcut module, groups 1, base_width
// 64, dilation 1 and a norm_layer of None.
constexpr rt::Param init_params[] = {
    {.name = "self"},
    {.name = "in_channels", .kind = Kind::ExactInt, .annotation = "int"},
    {.name = "out_channels", .kind = Kind::ExactInt, .annotation = "int"},
    {.name = "stride", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
    {.name = "n_unit", .annotation = "Literal[2, 3]", .value = rt::integer(3)},
    {.name = "downsample", .annotation = "Optional[torch.nn.Module]", .value = rt::none},
    {.name = "groups", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
    {.name = "base_width", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(64)},
    {.name = "dilation", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
    {.name = "norm_layer", .annotation = "Optional[Callable[..., torch.nn.Module]]", .value = rt::none}};

PyObject* init_body(PyObject* const* args) {
    const rt::Args<init_params> arg(args);
    PyObject *self = arg.get<"self">(), *in_channels = arg.get<"in_channels">(),
             *out_channels = arg.get<"out_channels">(), *stride = arg.get<"stride">(), *n_unit = arg.get<"n_unit">(),
             *downsample = arg.get<"downsample">(), *groups = arg.get<"groups">(),
             *base_width = arg.get<"base_width">(), *dilation = arg.get<"dilation">(),
             *norm_layer_arg = arg.get<"norm_layer">();
    // torch.nn.Module's own `__init__` must run before any attribute is assigned, because
    // submodule registration relies on the state it sets up.
    if (init_module_base("Bottleneck", self) < 0) return nullptr;
    // A norm_layer of None selects `torch.nn.BatchNorm2d`. Otherwise the given callable is kept
    // with a new reference.
    Ref norm_layer(norm_layer_arg == Py_None ? torch_nn("BatchNorm2d") : Py_NewRef(norm_layer_arg));
    if (!norm_layer) return nullptr;
    // Assigned in this order because PyTorch registers children as they are assigned: the
    // shortcut module, when given, comes first in the tree and the state dictionary.
    if (assign(self, "n_unit", Py_NewRef(n_unit)) < 0) return nullptr;
    if (assign(self, "downsample", Py_NewRef(downsample)) < 0) return nullptr;
    // The branch reads n_unit back from self, not from the argument, so it sees the stored
    // attribute.
    Ref unit(PyObject_GetAttrString(self, "n_unit"));
    if (!unit) return nullptr;
    // n_unit equal to 2 builds the basic layers. A negative comparison result is an error.
    const int basic = rt::equals(unit.get(), 2);
    if (basic < 0) return nullptr;
    if (basic) {
        if (basic_layers(self, in_channels, out_channels, stride, groups, base_width, dilation, norm_layer.get()) < 0)
            return nullptr;
    } else {
        unit.reset(PyObject_GetAttrString(self, "n_unit"));
        if (!unit) return nullptr;
        // Only an n_unit equal to 3 builds the bottleneck layers.
        const int bottleneck = rt::equals(unit.get(), 3);
        if (bottleneck < 0) return nullptr;
        if (bottleneck &&
            bottleneck_layers(self, in_channels, out_channels, stride, groups, base_width, dilation, norm_layer.get()) < 0)
            return nullptr;
    }
    Ref relu(torch_nn("ReLU"));
    if (!relu) return nullptr;
    // One ReLU module, registered last, serves every activation in forward. `inplace=True`
    // overwrites the tensor it is given.
    if (assign(self, "relu", rt::call(relu.get(), {}, {{"inplace", true}})) < 0) return nullptr;
    Py_RETURN_NONE;
}

constexpr rt::Param block_forward_params[] = {{.name = "self"}, {.name = "x", .annotation = "torch.Tensor"}};

PyObject* forward_body(PyObject* const* args) {
    const rt::Args<block_forward_params> arg(args);
    PyObject *self = arg.get<"self">(), *x = arg.get<"x">();
    // residual and out both start as the input. out is replaced layer by layer, while residual
    // keeps x for the shortcut.
    Ref residual(Py_NewRef(x));
    Ref out(Py_NewRef(x));
    // Both block kinds share these five steps. A basic block stops here, with no activation before
    // the sum.
    for (const char* layer : {"conv1", "bn1", "relu", "conv2", "bn2"}) {
        out.reset(apply(self, layer, out.get()));
        if (!out) return nullptr;
    }
    Ref unit(PyObject_GetAttrString(self, "n_unit"));
    if (!unit) return nullptr;
    const int bottleneck = rt::equals(unit.get(), 3);
    if (bottleneck < 0) return nullptr;
    // A bottleneck block first activates bn2's output, then applies the 1x1 conv3 and bn3.
    if (bottleneck)
        for (const char* layer : {"relu", "conv3", "bn3"}) {
            out.reset(apply(self, layer, out.get()));
            if (!out) return nullptr;
        }
    // The shortcut comes after the main path; the sum is a new tensor, so the in-place ReLU
    // never touches the caller's input.
    Ref downsample(PyObject_GetAttrString(self, "downsample"));
    if (!downsample) return nullptr;
    // When a shortcut module exists, x passes through it so that its shape matches out. Without
    // one, x is added unchanged.
    if (downsample.get() != Py_None) {
        residual.reset(apply(self, "downsample", residual.get()));
        if (!residual) return nullptr;
    }
    // The main path and the shortcut are summed elementwise, so their shapes must agree.
    Ref sum(PyNumber_Add(out.get(), residual.get()));
    // The final activation reuses the single relu module.
    return sum ? apply(self, "relu", sum.get()) : nullptr;
}

// Binds init_body to the init_params table as `Bottleneck.__init__`, with a docstring that
// describes n_unit.
const rt::FunctionDecl init_decl{
    .name = "__init__",
    .qualname = "Bottleneck.__init__",
    .params = rt::param_list(init_params),
    .returns = "None",
    .doc = "\n        n_unit: the number of convolution layers in one block; 2 for the 18- and 34-layer networks,\n"
           "        3 for the 50-, 101- and 152-layer networks\n        ",
    .line = __LINE__,
    .body = init_body};

// Binds forward_body as `Bottleneck.forward`, declared to return a tensor.
const rt::FunctionDecl forward_decl{.name = "forward",
                                    .qualname = "Bottleneck.forward",
                                    .params = rt::param_list(block_forward_params),
                                    .returns = "torch.Tensor",
                                    .line = __LINE__,
                                    .body = forward_body};

}  // namespace

PyObject* bottleneck_class() {
    rt::Ref bases(module_bases());
    if (!bases) return nullptr;
    // The class gets `torch.nn.Module` as its only base and `expand = 4` as an int class
    // attribute. This matches the network's expand entry of 4 for n_unit 3.
    return rt::make_class("Bottleneck", bases.get(),
                          {{"__annotations__", Py_BuildValue("{s:s}", "expand", "int")},
                           {"expand", PyLong_FromLong(4)},
                           {"__init__", rt::make_function(init_decl)},
                           {"forward", rt::make_function(forward_decl)}});
}

}  // namespace ordano::tovrin
