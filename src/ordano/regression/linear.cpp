// ordano.regression.linear: ordinary least squares over one design or a stack of designs, with
// the fit statistics and significance tests, and stepwise variable selection built on it.
#include "least_squares.h"
#include "ordano/runtime/arguments.h"
#include "ordano/runtime/dispatch.h"
#include "state.h"
#include "stepwise.h"

namespace ordano::linear {
namespace {

using rt::Ref;

using rt::Kind;

// Module-wide state: body() stores the ols function object and the address of ols_decl in it, and
// every stepwise call receives it, so both fields are filled during module initialisation before
// stepwise is bound.
State state;

// X and y have no default and so are required; eps is declared Kind::Float, which ols_body relies
// on when it reads the value with PyFloat_AS_DOUBLE, a macro that does no type check.
constexpr rt::Param ols_params[] = {
    {.name = "X", .annotation = "numpy.ndarray"},
    {.name = "y", .annotation = "numpy.ndarray"},
    {.name = "bias", .annotation = "bool", .value = rt::boolean(false)},
    {.name = "eps", .kind = Kind::Float, .annotation = "float", .value = rt::real(1e-6)}};

// Unpacks the declared arguments by name and hands them to ols; bias goes through as the Python
// object itself, not converted to a C bool here.
PyObject* ols_body(PyObject* const* args) {
    const rt::Args<ols_params> arg(args);
    return ols(arg.get<"X">(), arg.get<"y">(), arg.get<"bias">(), PyFloat_AS_DOUBLE(arg.get<"eps">()));
}

const char* const ols_doc = R"(
    Ordinary least squares of y on the columns of X, with fit statistics and tests.

    All matrix work runs on the last two axes of X, so a stack of designs of shape
    (m, n, k) is fitted against the same y in one call, each per-model value then
    carrying a leading axis of length m.

    Parameters
    ----------
    X : numpy.ndarray
        Explanatory variables, observations in rows: (n,) for one variable, (n, k)
        for one design or (m, n, k) for a stack of designs.
    y : numpy.ndarray
        Response of shape (n,) or (n, 1).
    bias : bool, default False
        Put a column of ones (the intercept) in front of the columns of X.
    eps : float, default 1e-06
        Ridge term added to every diagonal element of X'X, the ones column's
        included, before it is inverted; 0 gives ordinary least squares.

    Returns
    -------
    dict
        "R2", "R2_adj", "F", "F_prob", "SSE", "SSR": shape (1,) or (m, 1);
        "SST": one NumPy scalar for all models;
        "coef", "std_err", "t_stat", "p_value": shape (p,) or (m, p), the intercept
        first when bias is true (p = k + 1, otherwise p = k).
        k counts the columns of X without the ones column. "R2_adj", "F" and
        "std_err" use n - k - 1 residual degrees of freedom and "F_prob" the F
        distribution with k and n - k - 1; the two-sided "p_value" of each
        coefficient deliberately uses Student's t with n - 1 degrees of freedom.

    Raises
    ------
    numpy.linalg.LinAlgError
        When X'X + eps * I is singular, as with eps = 0 and collinear columns.
    ValueError
        When the shapes of X and y disagree or y has more than one column.

    Warns
    -----
    RuntimeWarning
        NumPy's floating-point warnings of the fit's expressions, given under
        numpy.errstate as NumPy gives them (FloatingPointError under "raise").
    numpy.exceptions.RankWarning
        Once a call, naming the first design whose columns are linearly
        dependent to working precision (at eps = 0, say), so that its
        coefficients are not determined. The results are returned all the same.
    )";

// Docstring of stepwise; its claims about the fitting rest on ols, so it has to be kept in step
// with ols_doc and the dict that fit returns.
const char* const stepwise_doc = R"(
    Stepwise selection of the columns of X_wise, forward or backward.

    Each step fits every candidate model at once with ols, keeps the candidates
    that pass the p-value threshold and the optional coefficient bounds, and
    takes the best of them by adjusted R2, by F, or by both standardised and
    summed. A design holds the ones column (bias), then the columns of X_fix,
    then the selected columns of X_wise in the order of "index".

    Parameters
    ----------
    X_wise : numpy.ndarray
        Candidate variables, shape (n, n_wise).
    y : numpy.ndarray
        Response of shape (n,) or (n, 1).
    X_fix : numpy.ndarray, default None
        Variables in every model, never candidates.
    bias : bool, default True
        Fit an intercept.
    method : {'forward', 'backward'}, default 'forward'
        Add the best allowed variable at each step, or remove one.
    optby : {'R2', 'F', 'both'}, default 'R2'
        Choose by adjusted R2, by F, or by the sum of both standardised.
    t_prob_upper : float, default 0.01
        Forward: the added variable's p-value must not exceed it. Backward:
        variables above it are removed first.
    coef_bounds : list of tuple, default None
        One (low, high) pair per column of X_wise, inclusive bounds on its
        coefficient.
    eps : float, default 1e-06
        Passed to ols.

    Returns
    -------
    list of dict
        The starting model, then the model chosen at each step: the ols result
        of the step's chosen candidate with its columns of X_wise under "index".

    Warns
    -----
    numpy.exceptions.RankWarning
        Once a call, naming the starting model or the first step candidate whose
        coefficients are not determined, as ols does.
    )";

// Kept at namespace scope with static lifetime because body() stores its address in
// state.ols_decl, which must stay valid for as long as the module lives.
const rt::FunctionDecl ols_decl{
    .name = "ols",
    .params = rt::param_list(ols_params),
    .returns = "dict",
    .doc = ols_doc,
    .line = __LINE__,
    .body = ols_body};

// X_fix and coef_bounds default to None; coef_bounds is declared Kind::ExactList, and t_prob_upper
// and eps are declared Kind::Float, like eps in ols_params.
constexpr rt::Param stepwise_params[] = {
    {.name = "X_wise", .annotation = "numpy.ndarray"},
    {.name = "y", .annotation = "numpy.ndarray"},
    {.name = "X_fix", .annotation = "numpy.ndarray", .value = rt::none},
    {.name = "bias", .annotation = "bool", .value = rt::boolean(true)},
    {.name = "method", .annotation = "Literal['forward', 'backward']", .value = rt::text("forward")},
    {.name = "optby", .annotation = "Literal['R2', 'F', 'both']", .value = rt::text("R2")},
    {.name = "t_prob_upper", .kind = Kind::Float, .annotation = "float", .value = rt::real(0.01)},
    {.name = "coef_bounds", .kind = Kind::ExactList, .annotation = "List[tuple]", .value = rt::none},
    {.name = "eps", .kind = Kind::Float, .annotation = "float", .value = rt::real(1e-6)}};

// Converts nothing itself: every argument goes to stepwise as the object the argument layer
// delivered, together with the shared state that holds the ols function.
PyObject* stepwise_body(PyObject* const* args) {
    const rt::Args<stepwise_params> arg(args);
    return stepwise({.X_wise = arg.get<"X_wise">(),
                     .y = arg.get<"y">(),
                     .X_fix = arg.get<"X_fix">(),
                     .bias = arg.get<"bias">(),
                     .method = arg.get<"method">(),
                     .optby = arg.get<"optby">(),
                     .t_prob_upper = arg.get<"t_prob_upper">(),
                     .coef_bounds = arg.get<"coef_bounds">(),
                     .eps = arg.get<"eps">()},
                    state);
}

const rt::FunctionDecl stepwise_decl{
    .name = "stepwise",
    .params = rt::param_list(stepwise_params),
    .returns = "List[dict]",
    .doc = stepwise_doc,
    .line = __LINE__,
    .body = stepwise_body};

// Module initialisation; any negative return aborts it with -1. Before each step that can fail,
// the step's source line is stored in m.line.
int body(rt::Module& m) {
    m.line = __LINE__;
    if (m.from_import("Literal", "typing", "Literal") < 0 || m.from_import("List", "typing", "List") < 0) return -1;
    m.line = __LINE__;
    // NumPy's module and its C API are set up with import_numpy before any function is created,
    // and so before the first call can reach the array code.
    if (m.import("numpy", "numpy") < 0 || rt::import_numpy() < 0) return -1;
    m.line = __LINE__;
    if (m.import("scipy", "scipy") < 0) return -1;
    m.line = __LINE__;
    // Ref owns the new function object, so an early return drops it.
    Ref function(rt::make_function(ols_decl));
    if (!function) return -1;
    // state takes its own reference with Py_NewRef, and Py_XSETREF releases any function stored
    // there by an earlier initialisation.
    Py_XSETREF(state.ols_function, Py_NewRef(function.get()));
    // Set before stepwise is defined, so stepwise never runs with this field unset.
    state.ols_decl = &ols_decl;
    // release() hands the Ref's reference to bind; together with the one taken above, state and
    // the module each hold a reference.
    if (m.bind("ols", function.release()) < 0) return -1;
    m.line = __LINE__;
    if (m.def(stepwise_decl) < 0) return -1;
    m.line = __LINE__;
    // Exposes the name of the instruction set that rt::isa() reports, as the module attribute
    // _kernel_isa.
    return m.bind("_kernel_isa", PyUnicode_FromString(rt::isa_name(rt::isa())));
}

// Short name, qualified import name, source path, module docstring and initialisation body, in
// that order.
const rt::ModuleDecl module_decl{
    "linear", "ordano.regression.linear", "regression/linear",
    "Ordinary least squares over stacks of designs, with fit statistics, and stepwise variable selection.",
    body};

}  // namespace
}  // namespace ordano::linear

// CPython finds the init function by the last component of the module name, so it has to be called
// PyInit_linear to match "ordano.regression.linear".
PyMODINIT_FUNC PyInit_linear() { return ordano::rt::module_init(ordano::linear::module_decl); }
