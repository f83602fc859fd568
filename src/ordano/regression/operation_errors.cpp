// The per-model operations' floating-point conditions: NumPy's collected, and all reported in order.
#include "operation_errors.h"

#include <new>

#include "ordano/runtime/float_errors.h"
#include "ordano/runtime/runtime.h"

namespace ordano::linear {

using rt::Ref;

namespace {

// The ufunc each operation runs, by which NumPy names it in its reports; a sum is a reduction, which
// NumPy names "reduce".
constexpr const char* kOpNames[kOpCount] = {
    "matmul",   "multiply", "add",    nullptr,  "matmul",   "matmul",   "matmul",   "subtract", "square",
    "reduce",   "subtract", "square", "reduce", "divide",   "subtract", "divide",   "divide",   "subtract",
    "divide",   "divide",   "divide", "multiply", "divide", "sqrt",     "divide"};

// The errstate handler: handler(condition, bits) once per condition of an operation, `bits` all of its
// conditions. `self` is a capsule of the recorder's bits.
PyObject* gather(PyObject* self, PyObject* args) {
    // The condition name is unused. Only the `bits` integer is OR-ed into the capsule's int, so
    // several calls for one operation add up to the union of its conditions.
    PyObject *condition, *bits;
    if (!PyArg_UnpackTuple(args, "gather", 2, 2, &condition, &bits)) return nullptr;
    // The capsule was created with a null name in enter(), so it is read back with a null name. A
    // mismatch or a non-capsule `self` yields nullptr with an exception set.
    auto* gathered = static_cast<int*>(PyCapsule_GetPointer(self, nullptr));
    const long value = PyLong_AsLong(bits);
    // PyLong_AsLong returns -1 both for a real -1 and on failure; PyErr_Occurred tells the two
    // apart.
    if (!gathered || (value == -1 && PyErr_Occurred())) return nullptr;
    *gathered |= static_cast<int>(value);
    Py_RETURN_NONE;
}

// PyCFunction_New keeps a pointer to this definition, so it has static storage and outlives every
// handler made from it.
PyMethodDef gather_def = {"gather", gather, METH_VARARGS, nullptr};

// The capsule's destructor frees the int from enter() once the last reference goes, whether that
// reference is the recorder's or a surviving handler's.
void free_bits(PyObject* capsule) { delete static_cast<int*>(PyCapsule_GetPointer(capsule, nullptr)); }

}  // namespace

int ErrorRecorder::enter() {
    // A nothrow allocation turns running out of memory into a Python MemoryError instead of a C++
    // exception crossing the C API.
    auto* bits = new (std::nothrow) int(0);
    if (!bits) {
        PyErr_NoMemory();
        return -1;
    }
    Ref capsule(PyCapsule_New(bits, nullptr, free_bits));
    // Until PyCapsule_New succeeds, the capsule does not own `bits`, so it is freed here; after
    // success, free_bits owns it.
    if (!capsule) {
        delete bits;
        return -1;
    }
    Ref handler(PyCFunction_New(&gather_def, capsule.get()));
    // Each step runs only if the one before succeeded. The first failure leaves nullptr in every
    // later Ref with its exception set, and all of them are checked once below.
    Ref numpy(handler ? rt::global("numpy") : nullptr);
    Ref state(numpy ? rt::call_method(numpy.get(), "errstate", {}, {{"all", "call"}, {"call", handler}}) : nullptr);
    Ref entered(state ? rt::call_method(state.get(), "__enter__", {}) : nullptr);
    // The members are set only after __enter__ succeeded, so the destructor calls __exit__ only on
    // an errstate actually entered.
    if (!entered) return -1;
    capsule_ = std::move(capsule);
    errstate_ = std::move(state);
    return 0;
}

int ErrorRecorder::take() {
    if (!capsule_) return 0;
    auto* gathered = static_cast<int*>(PyCapsule_GetPointer(capsule_.get(), nullptr));
    // Reading and then zeroing the bits makes each take return only the conditions met since the
    // previous take.
    const int bits = *gathered;
    *gathered = 0;
    return bits;
}

ErrorRecorder::~ErrorRecorder() {
    if (!errstate_) return;
    PyObject *type, *value, *traceback;
    // __exit__ runs Python code with the thread's error indicator cleared. Fetching and restoring
    // around it keeps the caller's pending exception.
    PyErr_Fetch(&type, &value, &traceback);
    Ref left(rt::call_method(errstate_.get(), "__exit__", {Py_None, Py_None, Py_None}));
    // A failing __exit__ cannot propagate out of a destructor, so it is reported as unraisable
    // before the earlier exception is restored.
    if (!left) PyErr_WriteUnraisable(errstate_.get());
    PyErr_Restore(type, value, traceback);
}

void OpReports::note_statements(const OpErrors& recorded, Op failed_at) {
    // These bits merge with those the native route added through note(), so each operation reports
    // the union of both routes.
    for (int op = 0; op < kOpCount; ++op) noted_.bits[op] |= recorded.bits[op];
    failed_at_ = failed_at;
    // failed_at == kOpCount means the statements ran to the end, so there is no exception to keep.
    if (failed_at_ == kOpCount) return;
    PyObject *type, *value, *traceback;
    // The pending exception is taken out of the thread state and owned by the three Refs until
    // reach() arrives at failed_at.
    PyErr_Fetch(&type, &value, &traceback);
    failure_type_.reset(type);
    failure_value_.reset(value);
    failure_traceback_.reset(traceback);
}

int OpReports::reach(Op op) {
    // next_ only moves forward, so each operation is reported at most once. For example,
    // reach(kR2Ratio) from next_ == kGram reports operations kGram through kSSE and leaves next_
    // at kR2Ratio.
    for (; next_ < op; ++next_) {
        if (next_ == failed_at_) {
            // Operations before the failure are reported first. At failed_at the stored exception
            // is raised again, and later operations are not reported on this path.
            PyErr_Restore(failure_type_.release(), failure_value_.release(), failure_traceback_.release());
            return -1;
        }
        // kInverse has no name, so its noted bits are never reported.
        if (kOpNames[next_] && rt::report_float_errors(kOpNames[next_], noted_.bits[next_]) < 0) return -1;
    }
    return 0;
}

}  // namespace ordano::linear
