// Tovrin: the residual network (stem, four stages of blocks, pooling, classifier), its stage
// builder make_layer and its weight initialisation.
#include <tuple>

#include "classes.h"
#include "python_ops.h"

namespace ordano::tovrin {
namespace {

// self.expand[self.n_unit]: the ratio of a block's output channels to its base channel count.
PyObject* expansion(PyObject* self) {
    Ref read[2];
    // Reads `self.expand`, then `self.n_unit`, and indexes the first by the second. With the class
    // table {2: 1, 3: 4}, n_unit 3 gives 4 and n_unit 2 gives 1.
    if (read_attrs(self, {"expand", "n_unit"}, read) < 0) return nullptr;
    return PyObject_GetItem(read[0].get(), read[1].get());
}

// channels * self.expand[self.n_unit].
PyObject* expanded(PyObject* self, PyObject* channels) {
    // Example: channels 128 with n_unit 3 gives 512.
    Ref ratio(expansion(self));
    return ratio ? PyNumber_Multiply(channels, ratio.get()) : nullptr;
}

// self.<name> = torch.nn.<layer>(*args, **keywords), the class read before the arguments.
int assign_layer(PyObject* self, const char* name, const char* layer, std::initializer_list<rt::Arg> args,
                 std::initializer_list<rt::Keyword> keywords = {}) {
    // The layer class is looked up before the call. A failed lookup returns -1 without calling
    // anything.
    Ref cls(torch_nn(layer));
    return cls ? assign(self, name, rt::call(cls.get(), args, keywords)) : -1;
}

// `torch.nn.init.constant_(block.<norm>.weight, 0)`.
int zero_weight(PyObject* block, const char* norm) {
    Ref constant(torch_init("constant_"));
    Ref layer(constant ? PyObject_GetAttrString(block, norm) : nullptr);
    Ref weight(layer ? PyObject_GetAttrString(layer.get(), "weight") : nullptr);
    // The weight is filled with 0 in place. `constant_` is looked up before the norm layer and its
    // weight.
    return weight && Ref(rt::call(constant.get(), {weight, 0})) ? 0 : -1;
}

// The random draws follow self.modules(), so a fixed seed gives fixed weights.
int initialise_weights(PyObject* self) {
    // `self.modules()` yields self first and then every submodule in registration order. The stem,
    // each stage's blocks and their shortcuts are therefore visited in a fixed order.
    Ref modules(rt::call_method(self, "modules", {}));
    Ref it(modules ? PyObject_GetIter(modules.get()) : nullptr);
    if (!it) return -1;
    // `PyIter_Next` returns nullptr both at the end and on error. The check after the loop tells
    // the two apart.
    while (Ref m{PyIter_Next(it.get())}) {
        // torch.nn and its classes are read again for each module.
        Ref nn(torch_nn());
        if (!nn) return -1;
        Ref conv(PyObject_GetAttrString(nn.get(), "Conv2d"));
        if (!conv) return -1;
        const int is_conv = PyObject_IsInstance(m.get(), conv.get());
        if (is_conv < 0) return -1;
        // Convolution weights get He-normal values scaled by fan_out for ReLU. The `continue`
        // skips the norm test.
        if (is_conv) {
            Ref init(PyObject_GetAttrString(nn.get(), "init"));
            Ref kaiming(init ? PyObject_GetAttrString(init.get(), "kaiming_normal_") : nullptr);
            Ref weight(kaiming ? PyObject_GetAttrString(m.get(), "weight") : nullptr);
            if (!weight) return -1;
            if (!Ref(rt::call(kaiming.get(), {weight}, {{"mode", "fan_out"}, {"nonlinearity", "relu"}}))) return -1;
            continue;
        }
        Ref norms[2];
        // BatchNorm2d and GroupNorm both count as norms, tested together by passing a tuple to
        // isinstance.
        if (read_attrs(nn.get(), {"BatchNorm2d", "GroupNorm"}, norms) < 0) return -1;
        Ref kinds(PyTuple_Pack(2, norms[0].get(), norms[1].get()));
        if (!kinds) return -1;
        const int is_norm = PyObject_IsInstance(m.get(), kinds.get());
        if (is_norm < 0) return -1;
        if (!is_norm) continue;
        // Each norm starts as the identity, with weight 1 and bias 0. Other modules, such as ReLU,
        // pooling and Linear, keep their own default initialisation.
        for (const auto& [attr, value] : {std::pair{"weight", 1}, std::pair{"bias", 0}}) {
            Ref init(PyObject_GetAttrString(nn.get(), "init"));
            Ref constant(init ? PyObject_GetAttrString(init.get(), "constant_") : nullptr);
            Ref tensor(constant ? PyObject_GetAttrString(m.get(), attr) : nullptr);
            if (!tensor || !Ref(rt::call(constant.get(), {tensor, value}))) return -1;
        }
    }
    // Tells iterator exhaustion apart from an error raised during iteration.
    return PyErr_Occurred() ? -1 : 0;
}

// Zeroing each block's last norm makes a new block pass its shortcut through.
int zero_last_norms(PyObject* self, PyObject* n_unit) {
    Ref modules(rt::call_method(self, "modules", {}));
    Ref it(modules ? PyObject_GetIter(modules.get()) : nullptr);
    if (!it) return -1;
    while (Ref m{PyIter_Next(it.get())}) {
        // Only Bottleneck instances are touched. The class is read from the module namespace for
        // each module visited.
        Ref block(rt::global("Bottleneck"));
        if (!block) return -1;
        const int is_block = PyObject_IsInstance(m.get(), block.get());
        if (is_block < 0) return -1;
        if (!is_block) continue;
        // n_unit 3 zeroes bn3 and n_unit 2 zeroes bn2. The `break` stops after the first match,
        // and any other n_unit zeroes nothing.
        for (const auto& [unit, norm] : {std::pair{3, "bn3"}, std::pair{2, "bn2"}}) {
            const int matches = rt::equals(n_unit, unit);
            if (matches < 0) return -1;
            if (!matches) continue;
            Ref layer(PyObject_GetAttrString(m.get(), norm));
            Ref weight(layer ? PyObject_GetAttrString(layer.get(), "weight") : nullptr);
            if (!weight) return -1;
            // A norm built with `affine=False` has a weight of None and is skipped.
            if (weight.get() == Py_None) continue;
            if (zero_weight(m.get(), norm) < 0) return -1;
            break;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

using rt::Kind;

// n_layers is indexed 0 to 3 for the block counts of the four stages, for example [3, 4, 6, 3].
// dilate_conv, when given, is indexed 0 to 2 for stages two to four.
constexpr rt::Param init_params[] = {
    {.name = "self"},
    {.name = "n_layers"},
    {.name = "n_class", .value = rt::integer(1000)},
    {.name = "n_unit", .annotation = "Literal[2, 3]", .value = rt::integer(3)},
    {.name = "init_bn_0", .annotation = "bool", .value = rt::boolean(false)},
    {.name = "groups", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
    {.name = "base_width", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(64)},
    {.name = "dilate_conv", .kind = Kind::ExactList, .annotation = "Optional[List[bool]]", .value = rt::none},
    {.name = "norm_layer", .annotation = "Optional[Callable[..., torch.nn.Module]]", .value = rt::none}};

PyObject* init_body(PyObject* const* args) {
    const rt::Args<init_params> arg(args);
    PyObject *self = arg.get<"self">(), *n_layers = arg.get<"n_layers">(), *n_class = arg.get<"n_class">(),
             *n_unit = arg.get<"n_unit">(), *init_bn_0 = arg.get<"init_bn_0">(), *groups = arg.get<"groups">(),
             *base_width = arg.get<"base_width">(), *dilate_conv_arg = arg.get<"dilate_conv">(),
             *norm_layer = arg.get<"norm_layer">();
    if (init_module_base("Tovrin", self) < 0) return nullptr;
    // n_unit, groups and base_width are stored on self because `block()` and `expansion()` read
    // them back for every block.
    if (assign(self, "n_unit", Py_NewRef(n_unit)) < 0 || assign(self, "groups", Py_NewRef(groups)) < 0 ||
        assign(self, "base_width", Py_NewRef(base_width)) < 0)
        return nullptr;
    // A norm_layer of None becomes BatchNorm2d. The stored value is what the stem, the shortcuts
    // and every block receive.
    if (assign(self, "norm_layer", norm_layer == Py_None ? torch_nn("BatchNorm2d") : Py_NewRef(norm_layer)) < 0)
        return nullptr;
    // By default no stage is dilated.
    Ref dilate_conv(dilate_conv_arg == Py_None ? Py_BuildValue("[OOO]", Py_False, Py_False, Py_False)
                                               : Py_NewRef(dilate_conv_arg));
    if (!dilate_conv) return nullptr;

    Ref conv(torch_nn("Conv2d"));
    // The stem's width comes from `self.init_channels`, which is still the class value 64 because
    // no make_layer call has raised it yet.
    Ref init_channels(conv ? PyObject_GetAttrString(self, "init_channels") : nullptr);
    if (!init_channels) return nullptr;
    // A 7x7 kernel at stride 2 with padding 3 takes a 224x224 image to 112x112.
    if (assign(self, "conv1",
               rt::call(conv.get(), {},
                    {{"in_channels", 3}, {"out_channels", init_channels}, {"kernel_size", 7}, {"stride", 2},
                     {"padding", 3}, {"bias", false}})) < 0)
        return nullptr;
    Ref norm[2];
    // bn1 is `norm_layer(init_channels)`, with both values read from self in that order.
    if (read_attrs(self, {"norm_layer", "init_channels"}, norm) < 0) return nullptr;
    if (assign(self, "bn1", rt::call(norm[0].get(), {norm[1].get()})) < 0) return nullptr;
    if (assign_layer(self, "relu", "ReLU", {}, {{"inplace", true}}) < 0) return nullptr;
    // 3x3 max pooling at stride 2 halves the map again, from 112 to 56.
    if (assign_layer(self, "maxpool", "MaxPool2d", {}, {{"kernel_size", 3}, {"stride", 2}, {"padding", 1}}) < 0)
        return nullptr;
    // Stages are built in order: each continues from the channel count the previous one left.
    // Read as the calls are written: the method, then n_layers[k], then dilate_conv[k - 1].
    Ref make_layer(PyObject_GetAttrString(self, "make_layer"));
    Ref n_layer(make_layer ? rt::item_by_index(n_layers, 0) : nullptr);
    if (!n_layer) return nullptr;
    // layer1 keeps the make_layer defaults of stride 1 and no dilation.
    if (assign(self, "layer1", rt::call(make_layer.get(), {}, {{"channels", 64}, {"n_layer", n_layer}})) < 0)
        return nullptr;
    // Each later stage doubles the base channels and strides by 2. k indexes n_layers, and k - 1
    // indexes dilate_conv.
    constexpr std::tuple<const char*, int, int> strided_stages[] = {
        {"layer2", 128, 1}, {"layer3", 256, 2}, {"layer4", 512, 3}};
    for (const auto& [name, channels, k] : strided_stages) {
        // make_layer is fetched again on each pass, so the call uses whatever self holds at that
        // moment.
        make_layer.reset(PyObject_GetAttrString(self, "make_layer"));
        n_layer.reset(make_layer ? rt::item_by_index(n_layers, k) : nullptr);
        Ref dilate(n_layer ? rt::item_by_index(dilate_conv.get(), k - 1) : nullptr);
        if (!dilate) return nullptr;
        if (assign(self, name,
                   rt::call(make_layer.get(), {},
                        {{"channels", channels}, {"n_layer", n_layer}, {"stride", 2}, {"dilate_conv", dilate}})) < 0)
            return nullptr;
    }
    Ref pool(torch_nn("AdaptiveAvgPool2d"));
    Ref side(pool ? Py_BuildValue("(ii)", 1, 1) : nullptr);
    // Adaptive pooling to 1x1 makes the classifier's input independent of the image size.
    if (!side || assign(self, "avgpool", rt::call(pool.get(), {side.get()})) < 0) return nullptr;
    Ref linear(torch_nn("Linear"));
    Ref width_base(linear ? PyLong_FromLong(512) : nullptr);
    // fc's input width is 512 times the expansion: 2048 for n_unit 3 and 512 for n_unit 2,
    // matching layer4's output channels.
    Ref width(width_base ? expanded(self, width_base.get()) : nullptr);
    if (!width || assign(self, "fc", rt::call(linear.get(), {width.get(), n_class})) < 0) return nullptr;

    // Runs after every layer exists so that all of them are initialised. zero_last_norms must come
    // after it, because initialise_weights sets every norm weight to 1.
    if (initialise_weights(self) < 0) return nullptr;
    // init_bn_0 is tested for truth, so any truthy value zeroes each block's last norm.
    const int zero_norms = PyObject_IsTrue(init_bn_0);
    if (zero_norms < 0 || (zero_norms && zero_last_norms(self, n_unit) < 0)) return nullptr;
    Py_RETURN_NONE;
}

// Bottleneck(in_channels=self.init_channels, out_channels=channels, [stride=..., n_unit=...,
// downsample=...,] ...): one block of a stage, the class read from the module namespace.
PyObject* block(PyObject* self, PyObject* channels, PyObject* stride, PyObject* downsample, PyObject* dilation) {
    Ref cls(rt::global("Bottleneck"));
    if (!cls) return nullptr;
    Ref read[4];
    // These values are read at call time. The first block of a stage sees the stage's input
    // channels, and later blocks see the value make_layer stored after the first.
    if (read_attrs(self, {"init_channels", "n_unit", "groups", "base_width"}, read) < 0) return nullptr;
    Ref dilation_now;
    // A null dilation marks a later block, which takes `self.dilation` as it stands, already
    // widened if the stage is dilated.
    if (!dilation) {
        dilation_now.reset(PyObject_GetAttrString(self, "dilation"));
        if (!(dilation = dilation_now.get())) return nullptr;
    }
    Ref norm_layer(PyObject_GetAttrString(self, "norm_layer"));
    if (!norm_layer) return nullptr;
    // The first block gets stride and downsample. Later blocks omit both, so they take
    // Bottleneck's defaults of stride 1 and no shortcut.
    if (stride)
        return rt::call(cls.get(), {},
                    {{"in_channels", read[0]}, {"out_channels", channels}, {"stride", stride}, {"n_unit", read[1]},
                     {"downsample", downsample}, {"groups", read[2]}, {"base_width", read[3]},
                     {"dilation", dilation}, {"norm_layer", norm_layer}});
    return rt::call(cls.get(), {},
                {{"in_channels", read[0]}, {"out_channels", channels}, {"n_unit", read[1]}, {"groups", read[2]},
                 {"base_width", read[3]}, {"dilation", dilation}, {"norm_layer", norm_layer}});
}

// channels is a stage's base width before expansion, and n_layer is its block count.
constexpr rt::Param make_layer_params[] = {
    {.name = "self"},
    {.name = "channels", .kind = Kind::ExactInt, .annotation = "int"},
    {.name = "n_layer", .kind = Kind::ExactInt, .annotation = "int"},
    {.name = "stride", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(1)},
    {.name = "dilate_conv", .annotation = "bool", .value = rt::boolean(false)}};

PyObject* make_layer_body(PyObject* const* args) {
    const rt::Args<make_layer_params> arg(args);
    PyObject *self = arg.get<"self">(), *channels = arg.get<"channels">(), *n_layer = arg.get<"n_layer">(),
             *stride_arg = arg.get<"stride">(), *dilate_conv = arg.get<"dilate_conv">();
    // stride is held as an owned reference because a dilated stage replaces it with 1.
    Ref stride(Py_NewRef(stride_arg));
    // The dilation is read before any change, so the first block keeps the previous stage's
    // dilation.
    Ref dilation(PyObject_GetAttrString(self, "dilation"));
    if (!dilation) return nullptr;
    // A dilated stage keeps its spatial size and widens the dilation of its later blocks.
    const int dilated = PyObject_IsTrue(dilate_conv);
    if (dilated < 0) return nullptr;
    // Example: with `self.dilation` 1 and stride 2, `self.dilation` becomes 2 and stride becomes
    // 1. The stage keeps its input size, the first block uses dilation 1 and later blocks use 2.
    // The new value is set on the instance, so the class attribute stays 1.
    if (dilated) {
        Ref current(PyObject_GetAttrString(self, "dilation"));
        if (!current || assign(self, "dilation", PyNumber_InPlaceMultiply(current.get(), stride.get())) < 0)
            return nullptr;
        stride.reset(PyLong_FromLong(1));
        if (!stride) return nullptr;
    }
    Ref downsample(Py_NewRef(Py_None));
    // A shortcut module is needed when the stride is not 1, or when the input channels differ from
    // channels times the expansion.
    int needed = rt::equals(stride.get(), 1);
    if (needed < 0) return nullptr;
    needed = !needed;
    // Example: layer1 with n_unit 3 compares init_channels 64 against 64 * 4 = 256 and gets a
    // shortcut. With n_unit 2 it compares 64 against 64 and needs none.
    if (!needed) {
        Ref init_channels(PyObject_GetAttrString(self, "init_channels"));
        Ref out(init_channels ? expanded(self, channels) : nullptr);
        if (!out) return nullptr;
        needed = PyObject_RichCompareBool(init_channels.get(), out.get(), Py_NE);
        if (needed < 0) return nullptr;
    }
    if (needed) {
        Ref conv_cls(torch_nn("Conv2d"));
        Ref init_channels(conv_cls ? PyObject_GetAttrString(self, "init_channels") : nullptr);
        Ref out(init_channels ? expanded(self, channels) : nullptr);
        if (!out) return nullptr;
        // The shortcut is a 1x1 convolution at the stage's stride, followed by norm_layer over the
        // expanded channels, wrapped in an nn.Sequential.
        Ref conv(rt::call(conv_cls.get(), {},
                      {{"in_channels", init_channels}, {"out_channels", out}, {"kernel_size", 1},
                       {"stride", stride}, {"bias", false}}));
        Ref sequential(conv ? torch_nn("Sequential") : nullptr);
        Ref norm_layer(sequential ? PyObject_GetAttrString(self, "norm_layer") : nullptr);
        if (!norm_layer) return nullptr;
        out.reset(expanded(self, channels));
        Ref norm(out ? rt::call(norm_layer.get(), {out.get()}) : nullptr);
        if (!norm) return nullptr;
        downsample.reset(rt::call(sequential.get(), {conv.get(), norm.get()}));
        if (!downsample) return nullptr;
    }
    Ref layers(PyList_New(0));
    if (!layers) return nullptr;
    // The first block is built before init_channels is updated, so it reads the stage's input
    // width.
    Ref first(block(self, channels, stride.get(), downsample.get(), dilation.get()));
    if (!first || PyList_Append(layers.get(), first.get()) < 0) return nullptr;
    // From here on, `self.init_channels` is the stage's output width, read by the remaining blocks
    // and by the next stage. After layer1 with n_unit 3 it goes from 64 to 256.
    if (assign(self, "init_channels", expanded(self, channels)) < 0) return nullptr;
    // A count of 0 or less still yields the single first block, because the loop starts at 1.
    const long long count = PyLong_AsLongLong(n_layer);
    if (count == -1 && PyErr_Occurred()) return nullptr;
    for (long long i = 1; i < count; ++i) {
        Ref next(block(self, channels, nullptr, nullptr, nullptr));
        if (!next || PyList_Append(layers.get(), next.get()) < 0) return nullptr;
    }
    Ref sequential(torch_nn("Sequential"));
    Ref blocks(sequential ? PyList_AsTuple(layers.get()) : nullptr);
    // nn.Sequential receives the blocks as separate positional arguments, in build order.
    return blocks ? PyObject_Call(sequential.get(), blocks.get(), nullptr) : nullptr;
}

PyObject* forward_body(PyObject* const* args) {
    const rt::Args<forward_params> arg(args);
    PyObject *self = arg.get<"self">(), *x_arg = arg.get<"x">(), *return_layer = arg.get<"return_layer">();
    Ref x(Py_NewRef(x_arg));
    // The stem runs a strided 7x7 convolution, a norm, ReLU and max pooling.
    for (const char* layer : {"conv1", "bn1", "relu", "maxpool"}) {
        x.reset(apply(self, layer, x.get()));
        if (!x) return nullptr;
    }
    Ref stages[4];
    constexpr const char* stage_names[] = {"layer1", "layer2", "layer3", "layer4"};
    for (int k = 0; k < 4; ++k) {
        // Each stage runs on the previous stage's output. All four outputs are kept for
        // return_layer.
        stages[k].reset(apply(self, stage_names[k], k ? stages[k - 1].get() : x.get()));
        if (!stages[k]) return nullptr;
    }
    x.reset(apply(self, "avgpool", stages[3].get()));
    // Flattens to (batch, features) as `x.view(x.size(0), -1)`. `view` is read before `size` is
    // called, following the Python expression's order.
    Ref view(x ? PyObject_GetAttrString(x.get(), "view") : nullptr);
    Ref batch(view ? rt::call_method(x.get(), "size", {0}) : nullptr);
    if (!batch) return nullptr;
    x.reset(rt::call(view.get(), {batch, -1}));
    if (!x) return nullptr;
    x.reset(apply(self, "fc", x.get()));
    if (!x) return nullptr;
    const int with_layers = PyObject_IsTrue(return_layer);
    if (with_layers < 0) return nullptr;
    // Without return_layer only the logits are returned. With it, the result is (logits, (x1, x2,
    // x3, x4)), which is the pair LayerFeature unpacks.
    if (!with_layers) return x.release();
    return Py_BuildValue("(O(OOOO))", x.get(), stages[0].get(), stages[1].get(), stages[2].get(), stages[3].get());
}

const rt::FunctionDecl init_decl{
    .name = "__init__",
    .qualname = "Tovrin.__init__",
    .params = rt::param_list(init_params),
    .returns = "None",
    .line = __LINE__,
    .body = init_body};

// make_layer is a regular method, and `__init__` reaches it through `self.make_layer`.
const rt::FunctionDecl make_layer_decl{
    .name = "make_layer",
    .qualname = "Tovrin.make_layer",
    .params = rt::param_list(make_layer_params),
    .returns = "torch.nn.Sequential",
    .line = __LINE__,
    .body = make_layer_body};

const rt::FunctionDecl forward_decl{.name = "forward",
                                    .qualname = "Tovrin.forward",
                                    .params = rt::param_list(forward_params),
                                    .line = __LINE__,
                                    .body = forward_body};

}  // namespace

PyObject* tovrin_class() {
    rt::Ref bases(module_bases());
    if (!bases) return nullptr;
    // The class attributes init_channels 64 and dilation 1 are starting values that make_layer
    // overrides per instance. expand maps n_unit to the expansion: 2 to 1 and 3 to 4.
    return rt::make_class("Tovrin", bases.get(),
                          {{"init_channels", PyLong_FromLong(64)},
                           {"dilation", PyLong_FromLong(1)},
                           {"expand", Py_BuildValue("{i:i,i:i}", 2, 1, 3, 4)},
                           {"__init__", rt::make_function(init_decl)},
                           {"make_layer", rt::make_function(make_layer_decl)},
                           {"forward", rt::make_function(forward_decl)}});
}

}  // namespace ordano::tovrin
