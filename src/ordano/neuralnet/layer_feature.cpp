// LayerFeature: a small feature head (1x1 convolution, average pooling, flattening, linear layer)
// on each of the four stage outputs of a wrapped residual network.
#include "classes.h"
#include "python_ops.h"

namespace ordano::tovrin {
namespace {

// int(side / k): the side of a map pooled with window and stride k (true division, truncated).
PyObject* pooled_side(PyObject* side, PyObject* kernel_size) {
    Ref ratio(PyNumber_TrueDivide(side, kernel_size));
    return ratio ? PyNumber_Long(ratio.get()) : nullptr;
}

// Values per sample after pooling a (channels, h, w) map: (channels * int(h / k)) * int(w / k).
PyObject* head_width(PyObject* channels, PyObject* shape, PyObject* kernel_size) {
    Ref height(rt::item_by_index(shape, 0));
    Ref pooled_height(height ? pooled_side(height.get(), kernel_size) : nullptr);
    Ref rows(pooled_height ? PyNumber_Multiply(channels, pooled_height.get()) : nullptr);
    Ref width(rows ? rt::item_by_index(shape, 1) : nullptr);
    Ref pooled_width(width ? pooled_side(width.get(), kernel_size) : nullptr);
    return pooled_width ? PyNumber_Multiply(rows.get(), pooled_width.get()) : nullptr;
}

// self.res.<stage>[-1].conv3.out_channels: the channel count of a stage's output.
PyObject* stage_channels(PyObject* self, const char* stage) {
    Ref res(PyObject_GetAttrString(self, "res"));
    Ref layer(res ? PyObject_GetAttrString(res.get(), stage) : nullptr);
    Ref last(layer ? rt::item_by_index(layer.get(), -1) : nullptr);
    Ref conv(last ? PyObject_GetAttrString(last.get(), "conv3") : nullptr);
    return conv ? PyObject_GetAttrString(conv.get(), "out_channels") : nullptr;
}

// The three layers every head i ends with, into tail[0..3): nn.AvgPool2d(kernel_size=k, stride=k),
// utils.Reshape((-1, width)) and nn.Linear(width, feature_size[i]). The width is computed once the
// pooling exists, from layer_channels[i], or for the last head from the network's last stage.
int pooled_tail(PyObject* self, PyObject* nn, int i, PyObject* feature_size, PyObject* layer_channels,
                PyObject* layer_shapes, PyObject* kernel_size, Ref* tail) {
    Ref pool_cls(PyObject_GetAttrString(nn, "AvgPool2d"));
    if (!pool_cls) return -1;
    tail[0].reset(rt::call(pool_cls.get(), {}, {{"kernel_size", kernel_size}, {"stride", kernel_size}}));
    if (!tail[0]) return -1;
    Ref channels(i < 3 ? rt::item_by_index(layer_channels, i) : stage_channels(self, "layer4"));
    Ref shape(channels ? rt::item_by_index(layer_shapes, i) : nullptr);
    Ref width(shape ? head_width(channels.get(), shape.get(), kernel_size) : nullptr);
    if (!width) return -1;
    Ref utils(rt::global("utils"));
    Ref reshape_cls(utils ? PyObject_GetAttrString(utils.get(), "Reshape") : nullptr);
    Ref target(reshape_cls ? Py_BuildValue("(iO)", -1, width.get()) : nullptr);
    if (!target) return -1;
    tail[1].reset(rt::call(reshape_cls.get(), {target.get()}));
    Ref linear_cls(tail[1] ? PyObject_GetAttrString(nn, "Linear") : nullptr);
    Ref size(linear_cls ? rt::item_by_index(feature_size, i) : nullptr);
    if (!size) return -1;
    tail[2].reset(rt::call(linear_cls.get(), {width.get(), size.get()}));
    return tail[2] ? 0 : -1;
}

// Head i: for the first three stages a 1x1 convolution to `layer_channels[i]` first; the last
// stage is wide enough already, it is pooled without a convolution.
PyObject* head(PyObject* self, int i, PyObject* feature_size, PyObject* layer_channels, PyObject* layer_shapes,
               PyObject* kernel_size) {
    constexpr const char* stages[] = {"layer1", "layer2", "layer3"};
    Ref nn(torch_nn());
    if (!nn) return nullptr;
    Ref conv;
    if (i < 3) {
        Ref conv_cls(PyObject_GetAttrString(nn.get(), "Conv2d"));
        Ref in_channels(conv_cls ? stage_channels(self, stages[i]) : nullptr);
        Ref out_channels(in_channels ? rt::item_by_index(layer_channels, i) : nullptr);
        if (!out_channels) return nullptr;
        conv.reset(rt::call(conv_cls.get(), {in_channels, out_channels},
                        {{"kernel_size", 1}, {"stride", 1}, {"padding", 0}, {"bias", false}}));
        if (!conv) return nullptr;
    }
    Ref tail[3];
    if (pooled_tail(self, nn.get(), i, feature_size, layer_channels, layer_shapes, kernel_size, tail) < 0)
        return nullptr;
    Ref sequential(PyObject_GetAttrString(nn.get(), "Sequential"));
    if (!sequential) return nullptr;
    if (conv) return rt::call(sequential.get(), {conv.get(), tail[0].get(), tail[1].get(), tail[2].get()});
    return rt::call(sequential.get(), {tail[0].get(), tail[1].get(), tail[2].get()});
}

// The defaults of __init__, made once and shared by every call: above all one 50-layer network, the
// model of every LayerFeature built without one.
PyObject* default_model() {
    Ref network(rt::global("Tovrin"));
    Ref n_layers(network ? Py_BuildValue("[iiii]", 3, 4, 6, 3) : nullptr);
    return n_layers ? rt::call(network.get(), {}, {{"n_layers", n_layers}}) : nullptr;
}
PyObject* default_feature_size() { return Py_BuildValue("[iiii]", 16, 16, 16, 176); }
PyObject* default_layer_channels() { return Py_BuildValue("[iii]", 16, 32, 64); }
PyObject* default_layer_shapes() { return Py_BuildValue("[(ii)(ii)(ii)(ii)]", 56, 56, 28, 28, 14, 14, 7, 7); }

using rt::Kind;

constexpr rt::Param init_params[] = {
    {.name = "self"},
    {.name = "model", .annotation = "torch.nn.Module", .value = rt::made(default_model)},
    {.name = "feature_size", .kind = Kind::ExactList, .annotation = "List[int]",
     .value = rt::made(default_feature_size)},
    {.name = "layer_channels", .kind = Kind::ExactList, .annotation = "List[int]",
     .value = rt::made(default_layer_channels)},
    {.name = "layer_shapes", .kind = Kind::ExactList, .annotation = "List[Tuple[int, int]]",
     .value = rt::made(default_layer_shapes)},
    {.name = "kernel_size", .kind = Kind::ExactInt, .annotation = "int", .value = rt::integer(7)}};

PyObject* init_body(PyObject* const* args) {
    const rt::Args<init_params> arg(args);
    PyObject *self = arg.get<"self">(), *model = arg.get<"model">(), *feature_size = arg.get<"feature_size">(),
             *layer_channels = arg.get<"layer_channels">(), *layer_shapes = arg.get<"layer_shapes">(),
             *kernel_size = arg.get<"kernel_size">();
    if (init_module_base("LayerFeature", self) < 0) return nullptr;
    if (assign(self, "res", Py_NewRef(model)) < 0) return nullptr;
    constexpr const char* heads[] = {"lf1", "lf2", "lf3", "lf4"};
    for (int i = 0; i < 4; ++i)
        if (assign(self, heads[i], head(self, i, feature_size, layer_channels, layer_shapes, kernel_size)) < 0)
            return nullptr;

    // Fresh weights drawn in a fixed order (convolutions, then linear layers), so a fixed seed
    // gives fixed heads.
    constexpr std::pair<const char*, const char*> drawn[] = {
        {"lf1", "0"}, {"lf2", "0"}, {"lf3", "0"}, {"lf1", "3"}, {"lf2", "3"}, {"lf3", "3"}, {"lf4", "2"}};
    for (const auto& [head, key] : drawn) {
        Ref owner(PyObject_GetAttrString(self, head));
        Ref modules(owner ? PyObject_GetAttrString(owner.get(), "_modules") : nullptr);
        Ref layer(modules ? rt::item_by_key(modules.get(), key) : nullptr);
        Ref kaiming(layer ? torch_init("kaiming_normal_") : nullptr);
        Ref weight(kaiming ? PyObject_GetAttrString(layer.get(), "weight") : nullptr);
        Ref data(weight ? PyObject_GetAttrString(weight.get(), "data") : nullptr);
        if (!data || !Ref(rt::call(kaiming.get(), {data.get()}))) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* forward_body(PyObject* const* args) {
    const rt::Args<forward_params> arg(args);
    PyObject *self = arg.get<"self">(), *x = arg.get<"x">(), *return_layer = arg.get<"return_layer">();
    Ref res(PyObject_GetAttrString(self, "res"));
    Ref result(res ? rt::call(res.get(), {x}, {{"return_layer", true}}) : nullptr);
    if (!result) return nullptr;
    Ref pair[2], stages[4];
    if (rt::unpack(result.get(), 2, pair) < 0 || rt::unpack(pair[1].get(), 4, stages) < 0) return nullptr;
    const int with_layers = PyObject_IsTrue(return_layer);
    if (with_layers < 0) return nullptr;
    // One statement per head: the heads run in order (hooks see lf1 first).
    constexpr const char* heads[] = {"lf1", "lf2", "lf3", "lf4"};
    Ref features[4];
    for (int k = 0; k < 4; ++k) {
        features[k].reset(apply(self, heads[k], stages[k].get()));
        if (!features[k]) return nullptr;
    }
    if (with_layers)
        return Py_BuildValue("((OOOO)(OOOO))", features[0].get(), features[1].get(), features[2].get(),
                             features[3].get(), stages[0].get(), stages[1].get(), stages[2].get(), stages[3].get());
    return PyTuple_Pack(4, features[0].get(), features[1].get(), features[2].get(), features[3].get());
}

const rt::FunctionDecl init_decl{
    .name = "__init__",
    .qualname = "LayerFeature.__init__",
    .params = rt::param_list(init_params),
    .returns = "None",
    .doc = "\n        残差网络各阶段的输出 x1, x2, x3, x4 的尺寸为 (batch_size, channels, height, width)，\n"
           "        layer_shapes 给出它们的 (height, width)\n        ",
    .line = __LINE__,
    .body = init_body};

const rt::FunctionDecl forward_decl{.name = "forward",
                                    .qualname = "LayerFeature.forward",
                                    .params = rt::param_list(forward_params),
                                    .line = __LINE__,
                                    .body = forward_body};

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
