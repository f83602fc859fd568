// ordano.language.fasmel: longest common subsequence, longest common substring, all common
// substrings of a minimum length, and the common prefix of two sequences.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ordano/runtime/dispatch.h"
#include "ordano/runtime/runtime.h"
#include "element_walk.h"
#include "growing_str.h"
#include "sequence_match.h"
#include "str_run.h"

namespace ordano::fasmel {
namespace {

using rt::Ref;

// The parameters of subseq, substr and prefix.
constexpr rt::Param pair_params[] = {{.name = "s1"}, {.name = "s2"}};

// subseq: the longest common subsequence, elements taken from s1.
PyObject* subseq_body(PyObject* const* args) {
    const rt::Args<pair_params> arg(args);
    PyObject *s1 = arg.get<"s1">(), *s2 = arg.get<"s2">();
    Ref elements1;
    ComparedPair pair;
    if (pair.load(s1, s2, &elements1) < 0) return nullptr;
    std::vector<size_t> taken;
    if (pair.longest_subsequence(&taken) < 0) return nullptr;
    PyObject* result = PyList_New(static_cast<Py_ssize_t>(taken.size()));
    if (!result) return nullptr;
    for (size_t k = 0; k < taken.size(); ++k)
        PyList_SET_ITEM(result, static_cast<Py_ssize_t>(k), Py_NewRef(PyList_GET_ITEM(elements1.get(), static_cast<Py_ssize_t>(taken[k]))));
    return result;
}

// s[start:stop] as a subscript with a slice object; None stands for an open end.
PyObject* slice_of(PyObject* s, PyObject* start, PyObject* stop) {
    PyMappingMethods* mapping = Py_TYPE(s)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(s)->tp_name);
        return nullptr;
    }
    Ref slice(PySlice_New(start, stop, nullptr));
    return slice ? PyObject_GetItem(s, slice.get()) : nullptr;
}

// substr: (s1[p - length : p], p - length, length) for the first longest common run.
PyObject* substr_body(PyObject* const* args) {
    const rt::Args<pair_params> arg(args);
    PyObject *s1 = arg.get<"s1">(), *s2 = arg.get<"s2">();
    ComparedPair pair;
    if (pair.load(s1, s2, nullptr) < 0) return nullptr;
    Py_ssize_t end = 0, length = 0;
    if (pair.longest_run(&end, &length) < 0) return nullptr;
    Ref start(PyLong_FromSsize_t(end - length)), stop(PyLong_FromSsize_t(end));
    if (!start || !stop) return nullptr;
    Ref run(slice_of(s1, start.get(), stop.get()));
    if (!run) return nullptr;
    return Py_BuildValue("(ONn)", run.get(), start.release(), length);
}

constexpr rt::Param substrs_params[] = {{.name = "s1"}, {.name = "s2"}, {.name = "min_span", .value = rt::integer(1)}};

// substrs: cut the longest run out of each piece, then search the parts after and before it.
PyObject* substrs_body(PyObject* const* args) {
    const rt::Args<substrs_params> arg(args);
    PyObject *s1 = arg.get<"s1">(), *s2 = arg.get<"s2">(), *min_span = arg.get<"min_span">();
    // A bound of 0 or less (or NaN) would accept empty runs and search the same piece forever.
    Ref zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    const int positive = PyObject_RichCompareBool(min_span, zero.get(), Py_GT);
    if (positive < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyErr_Clear();  // compared only against run lengths, as far as the pieces get
    } else if (!positive) {
        PyErr_SetString(PyExc_ValueError, "min_span must be greater than 0");
        return nullptr;
    }
    Ref work(Py_BuildValue("[O]", s1));
    Ref res(PyList_New(0));
    if (!work || !res) return nullptr;
    while (PyList_GET_SIZE(work.get()) > 0) {
        if (PyErr_CheckSignals() < 0) return nullptr;  // substr runs no bytecode that would run the handlers
        const Py_ssize_t last = PyList_GET_SIZE(work.get()) - 1;
        Ref ss(Py_NewRef(PyList_GET_ITEM(work.get(), last)));
        if (PyList_SetSlice(work.get(), last, last + 1, nullptr) < 0) return nullptr;
        const Py_ssize_t size = PyObject_Size(ss.get());
        if (size < 0) return nullptr;
        if (size == 0) continue;
        // Read for each piece, so that a rebinding of the module's substr is honoured.
        Ref substr(rt::global("substr"));
        if (!substr) return nullptr;
        Ref match(rt::call(substr.get(), {ss.get(), s2}));
        if (!match) return nullptr;
        Ref parts[3];
        if (rt::unpack(match.get(), 3, parts) < 0) return nullptr;
        const Ref &s = parts[0], &start = parts[1], &length = parts[2];
        const int short_run = PyObject_RichCompareBool(length.get(), min_span, Py_LT);
        if (short_run < 0) return nullptr;
        if (short_run) continue;
        Ref before(slice_of(ss.get(), Py_None, start.get()));
        if (!before || PyList_Append(work.get(), before.get()) < 0) return nullptr;
        Ref after_start(PyNumber_Add(start.get(), length.get()));
        if (!after_start) return nullptr;
        Ref after(slice_of(ss.get(), after_start.get(), Py_None));
        if (!after || PyList_Append(work.get(), after.get()) < 0) return nullptr;
        if (PyList_Append(res.get(), s.get()) < 0) return nullptr;
    }
    return res.release();
}

// res after the leading pairs of equal exact strs of two exact lists or tuples, joined at once; the
// walks are moved past them. '' when either walk is not indexed.
PyObject* leading_str_run(ElementWalk& walk1, ElementWalk& walk2) {
    if (!walk1.indexed() || !walk2.indexed()) return PyUnicode_FromString("");
    const StrRun run = find_str_run(walk1.rest(), walk2.rest(), std::min(walk1.rest_size(), walk2.rest_size()));
    PyObject* res = join_str_run(walk1.rest(), run);
    walk1.skip(run.pairs);
    walk2.skip(run.pairs);
    return res;
}

// prefix: the equal leading elements of two iterables, added to an empty str in turn.
PyObject* prefix_body(PyObject* const* args) {
    const rt::Args<pair_params> arg(args);
    PyObject *s1 = arg.get<"s1">(), *s2 = arg.get<"s2">();
    if (PyUnicode_CheckExact(s1) && PyUnicode_CheckExact(s2)) {
        if (rt::ready_str(s1) < 0 || rt::ready_str(s2) < 0) return nullptr;
        const Py_ssize_t n = std::min(PyUnicode_GET_LENGTH(s1), PyUnicode_GET_LENGTH(s2));
        const int k1 = PyUnicode_KIND(s1), k2 = PyUnicode_KIND(s2);
        const void *d1 = PyUnicode_DATA(s1), *d2 = PyUnicode_DATA(s2);
        Py_ssize_t i = 0;
        while (i < n && PyUnicode_READ(k1, d1, i) == PyUnicode_READ(k2, d2, i)) ++i;
        return PyUnicode_Substring(s1, 0, i);
    }
    ElementWalk walk1, walk2;
    if (walk1.open(s1) < 0 || walk2.open(s2) < 0) return nullptr;
    Ref start(leading_str_run(walk1, walk2));
    if (!start) return nullptr;
    GrowingStr grown(start.get());  // res while it is a str
    Ref other;                      // res once an element's + has made it something else
    for (;;) {
        // s1's element is taken first: when s2 ends first, s1's iterator has advanced once more.
        Ref x(walk1.next());
        if (!x) break;
        Ref y(walk2.next());
        if (!y) break;
        Ref eq(PyObject_RichCompare(x.get(), y.get(), Py_EQ));
        if (!eq) return nullptr;
        const int same = PyObject_IsTrue(eq.get());
        if (same < 0) return nullptr;
        if (!same) break;
        if (!other && PyUnicode_CheckExact(x.get())) {
            if (grown.append(x.get()) < 0) return nullptr;
            continue;
        }
        Ref res(other ? other.release() : grown.take());
        if (!res) return nullptr;
        Ref sum(PyNumber_InPlaceAdd(res.get(), x.get()));
        if (!sum) return nullptr;
        if (PyUnicode_CheckExact(sum.get())) {
            // An element's __radd__ may return any str, even one still to be readied.
            if (rt::ready_str(sum.get()) < 0) return nullptr;
            grown = GrowingStr(sum.get());
        } else {
            other = std::move(sum);
        }
    }
    if (PyErr_Occurred()) return nullptr;
    return other ? other.release() : grown.take();
}

const rt::FunctionDecl subseq_decl{
    .name = "subseq",
    .params = rt::param_list(pair_params),
    .doc = "\n    最长公共子序列，子序列不一定是连续\n    ",
    .line = __LINE__,
    .body = subseq_body};
const rt::FunctionDecl substr_decl{
    .name = "substr",
    .params = rt::param_list(pair_params),
    .doc = "\n    最长公共子串，子串是连续的\n    ",
    .line = __LINE__,
    .body = substr_body};
const rt::FunctionDecl substrs_decl{
    .name = "substrs",
    .params = rt::param_list(substrs_params),
    .line = __LINE__,
    .body = substrs_body};
const rt::FunctionDecl prefix_decl{
    .name = "prefix", .params = rt::param_list(pair_params), .line = __LINE__, .body = prefix_body};

int body(rt::Module& m) {
    m.line = __LINE__;
    // Looked up only so that loading fails with NameError when either builtin is missing.
    Ref range(m.builtin("range")), zip(m.builtin("zip"));
    if (!range || !zip) return -1;
    m.line = __LINE__;
    if (m.def(subseq_decl) < 0) return -1;
    m.line = __LINE__;
    if (m.def(substr_decl) < 0) return -1;
    m.line = __LINE__;
    if (m.def(substrs_decl) < 0) return -1;
    m.line = __LINE__;
    if (m.def(prefix_decl) < 0) return -1;
    m.line = __LINE__;
    return m.bind("_kernel_isa", PyUnicode_FromString(rt::isa_name(rt::isa())));
}

const rt::ModuleDecl module_decl{
    "fasmel", "ordano.language.fasmel", "language/fasmel",
    "Common subsequences, substrings and prefixes of two sequences.", body};

}  // namespace
}  // namespace ordano::fasmel

PyMODINIT_FUNC PyInit_fasmel() { return ordano::rt::module_init(ordano::fasmel::module_decl); }
