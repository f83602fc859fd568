// ordano.cluster.quenset: Quenset, scikit-learn's KMeans with best_k, which scores every candidate
// cluster count by SSE and silhouette and sets the one whose scaled silhouette leads its scaled SSE
// by the most. The clustering work is scikit-learn's; every dependency is looked up as a module
// global at each use, so a rebinding (or a subclass of KMeans placed there) is honoured.
#include "candidate_counts.h"
#include "ordano/runtime/runtime.h"

namespace ordano::quenset {
namespace {

using rt::Ref;

// What the module keeps between calls.
struct State {
    // The class made by the module body: what the argument-less super() of __init__ refers to,
    // even after the global `Quenset` is rebound.
    PyObject* quenset_class = nullptr;
};
State state;

constexpr rt::Param init_params[] = {{.name = "self"}};

// __init__(self, **kwarg): every setting starts at scikit-learn's default; the keywords are ignored.
PyObject* init_body(PyObject* const* args) {
    const rt::Args<init_params> arg(args);
    PyObject* self = arg.get<"self">();
    Ref parent(rt::call(reinterpret_cast<PyObject*>(&PySuper_Type), {state.quenset_class, self}));
    if (!parent) return nullptr;
    Ref done(rt::call_method(parent.get(), "__init__", {}));
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

// One (SSE, silhouette) pair per candidate, each from a fresh KMeans(n_clusters=i) fitted to X.
// `cl` holds the current model: a model is dropped only when the next one replaces it, and the
// caller keeps the last one until it returns, as a local of the method would.
PyObject* score_candidates(PyObject* X, PyObject* k_range, PyObject* metric, Ref& cl) {
    Ref tqdm(rt::global("tqdm"));
    if (!tqdm) return nullptr;
    Ref progress(rt::call(tqdm.get(), {k_range}));
    if (!progress) return nullptr;
    Ref candidates(PyObject_GetIter(progress.get()));
    if (!candidates) return nullptr;
    Ref score(PyList_New(0));
    if (!score) return nullptr;
    while (Ref i{PyIter_Next(candidates.get())}) {
        Ref kmeans(rt::global("KMeans"));
        if (!kmeans) return nullptr;
        Ref model(rt::call(kmeans.get(), {}, {{"n_clusters", i}}));
        if (!model) return nullptr;
        cl.reset(model.release());
        Ref fitted(rt::call_method(cl.get(), "fit", {X}));
        if (!fitted) return nullptr;
        Ref inertia(rt::attr(cl.get(), "inertia_"));
        if (!inertia) return nullptr;
        Ref silhouette_score(rt::global("silhouette_score"));
        if (!silhouette_score) return nullptr;
        Ref labels(rt::attr(cl.get(), "labels_"));
        if (!labels) return nullptr;
        Ref silhouette(rt::call(silhouette_score.get(), {X, labels}, {{"metric", metric}}));
        if (!silhouette) return nullptr;
        Ref pair(PyTuple_Pack(2, inertia.get(), silhouette.get()));
        if (!pair || PyList_Append(score.get(), pair.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return score.release();
}

// (score - score.min(axis=0)) / (score.max(axis=0) - score.min(axis=0)), in NumPy so that a
// constant column turns into NaN with NumPy's own warning.
PyObject* min_max_scaled(PyObject* score) {
    Ref low(rt::call_method(score, "min", {}, {{"axis", 0}}));
    if (!low) return nullptr;
    Ref shifted(PyNumber_Subtract(score, low.get()));
    if (!shifted) return nullptr;
    Ref high(rt::call_method(score, "max", {}, {{"axis", 0}}));
    if (!high) return nullptr;
    // The minimum again, as the formula is written: a score array of a rebound numpy sees both calls.
    low.reset(rt::call_method(score, "min", {}, {{"axis", 0}}));
    if (!low) return nullptr;
    Ref span(PyNumber_Subtract(high.get(), low.get()));
    if (!span) return nullptr;
    return PyNumber_TrueDivide(shifted.get(), span.get());
}

// Both scaled scores against the candidate counts on pyplot's current axes, SSE first.
int plot_scores(PyObject* k_range, PyObject* score) {
    Ref plt(rt::global("plt"));
    if (!plt) return -1;
    Ref lines(rt::call_method(plt.get(), "plot", {k_range, score}));
    if (!lines) return -1;
    Ref labels(Py_BuildValue("[ss]", "sse", "silhouette"));
    if (!labels) return -1;
    Ref legend(rt::call_method(plt.get(), "legend", {labels.get()}));
    return legend ? 0 : -1;
}

PyObject* default_k_range() { return Py_BuildValue("(iii)", 2, 10, 1); }

constexpr rt::Param best_k_params[] = {
    {.name = "self"},
    {.name = "X"},
    {.name = "k_range", .value = rt::made(default_k_range)},
    {.name = "method", .value = rt::text("max_silhouette-sse")},
    {.name = "metric", .value = rt::text("euclidean")},
    {.name = "diagram", .value = rt::boolean(true)}};

PyObject* best_k_body(PyObject* const* args) {
    const rt::Args<best_k_params> arg(args);
    PyObject *self = arg.get<"self">(), *X = arg.get<"X">(), *k_range_arg = arg.get<"k_range">(),
             *method = arg.get<"method">(), *metric = arg.get<"metric">(), *diagram = arg.get<"diagram">();
    Ref k_range(candidate_counts(k_range_arg));
    if (!k_range) return nullptr;
    Ref cl;
    Ref pairs(score_candidates(X, k_range.get(), metric, cl));
    if (!pairs) return nullptr;
    Ref numpy(rt::global("numpy"));
    if (!numpy) return nullptr;
    Ref raw(rt::call_method(numpy.get(), "array", {pairs.get()}));
    if (!raw) return nullptr;
    Ref score(min_max_scaled(raw.get()));
    if (!score) return nullptr;
    const int draw = PyObject_IsTrue(diagram);
    if (draw < 0 || (draw && plot_scores(k_range.get(), score.get()) < 0)) return nullptr;

    const int chooses = rt::equals(method, "max_silhouette-sse");
    if (chooses < 0) return nullptr;
    if (!chooses) Py_RETURN_NONE;

    // Read again: the plotting and the comparison run code that may have rebound the module's numpy.
    numpy.reset(rt::global("numpy"));
    if (!numpy) return nullptr;
    Ref lead(rt::call_method(numpy.get(), "diff", {score}, {{"axis", 1}}));
    if (!lead) return nullptr;
    Ref best(rt::call_method(lead.get(), "argmax", {}));
    if (!best) return nullptr;
    Ref k(PyObject_GetItem(k_range.get(), best.get()));
    if (!k || PyObject_SetAttrString(self, "n_clusters", k.get()) < 0) return nullptr;
    return PyTuple_Pack(2, k.get(), score.get());
}

const rt::FunctionDecl init_decl{.name = "__init__",
                                 .qualname = "Quenset.__init__",
                                 .params = rt::param_list(init_params),
                                 .line = __LINE__,
                                 .body = init_body,
                                 .var_kwargs = "kwarg"};

const rt::FunctionDecl best_k_decl{
    .name = "best_k",
    .qualname = "Quenset.best_k",
    .params = rt::param_list(best_k_params),
    .doc = "\n"
    "        Choose the number of clusters from the SSE and the silhouette score of each candidate.\n"
    "\n"
    "        :param X: the data to cluster, a data frame or a numpy.ndarray\n"
    "        :param k_range: the candidate cluster counts, as the arguments of range: (start, stop[, step]),\n"
    "            or a single number used as the stop; counts below 2 start at 2\n"
    "        :param method: \"max_silhouette-sse\" chooses the count whose min-max scaled silhouette\n"
    "            exceeds its scaled SSE by the most and sets it as n_clusters;\n"
    "            \"max_silhouette_after_sse_elbow\" and any other value only score (and plot)\n"
    "        :param metric: the distance metric of silhouette_score\n"
    "        :param diagram: plot the scaled SSE and silhouette against the counts with pyplot\n"
    "        :return: (k, scaled scores) for \"max_silhouette-sse\", otherwise None\n"
    "        ",
    .line = __LINE__,
    .body = best_k_body};

// warnings.warn(...) through the module global, as a UserWarning at the default stack level.
int warn_without_plotting() {
    Ref warnings(rt::global("warnings"));
    if (!warnings) return -1;
    Ref message(PyUnicode_FromString("no matplotlib moudle, Quenset params diagram must be False"));
    if (!message) return -1;
    Ref warned(rt::call_method(warnings.get(), "warn", {message.get()}));
    return warned ? 0 : -1;
}

int body(rt::Module& m) {
    m.line = __LINE__;
    if (m.from_import("binning", "truvane", "binning", 2) < 0) return -1;
    m.line = __LINE__;
    if (m.import("numpy", "numpy") < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("KMeans", "sklearn.cluster", "KMeans") < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("silhouette_score", "sklearn.metrics", "silhouette_score") < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("tqdm", "tqdm", "tqdm") < 0) return -1;
    m.line = __LINE__;
    if (m.import("warnings", "warnings") < 0) return -1;
    m.line = __LINE__;
    if (m.from_import("plt", "matplotlib", "pyplot") < 0) {
        // Plotting is optional: any failure of the import, whatever its class, only warns.
        PyErr_Clear();
        m.line = __LINE__;
        if (warn_without_plotting() < 0) return -1;
    }
    m.line = __LINE__;
    Ref kmeans(rt::global("KMeans"));
    Ref bases(kmeans ? PyTuple_Pack(1, kmeans.get()) : nullptr);
    if (!bases) return -1;
    Ref quenset(rt::make_class("Quenset", bases.get(),
                               {{"__init__", rt::make_function(init_decl)},
                                {"best_k", rt::make_function(best_k_decl)}}));
    if (!quenset) return -1;
    Py_XSETREF(state.quenset_class, Py_NewRef(quenset.get()));
    return m.bind("Quenset", quenset.release());
}

const rt::ModuleDecl module_decl{
    "quenset", "ordano.cluster.quenset", "cluster/quenset",
    "k-means that chooses its own number of clusters.", body};

}  // namespace
}  // namespace ordano::quenset

PyMODINIT_FUNC PyInit_quenset() { return ordano::rt::module_init(ordano::quenset::module_decl); }
