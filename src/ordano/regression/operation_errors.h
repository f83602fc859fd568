// The floating-point conditions of ols' per-model NumPy operations, reported as the NumPy statements
// report them: once per operation over the whole stack, in the statements' order, under the caller's
// errstate. A fit's models may reach an operation on two routes (the native kernels, or the NumPy
// statements themselves on a part of the stack); an operation's conditions are those of both.
#pragma once
#include <Python.h>

#include "ordano/runtime/ref.h"

namespace ordano::linear {

// The statements' operations whose operands differ from model to model, in the order they run. The
// mean of y, SST and SST / (n - 1) are the same for every model: the fit evaluates them once.
enum Op : int {
    kGram,                 // X.swapaxes(-2, -1) @ X
    kRidge,                // numpy.eye(p) * eps
    kSystem,               // XᵀX + eps·I
    kInverse,              // numpy.linalg.inv: raises LinAlgError, reports nothing
    kWeights,              // XTX_inv @ X.swapaxes(-1, -2)
    kCoef,                 // (…) @ y
    kFitted,               // X @ coef
    kResidual,             // y_hat - y
    kResidualSquares,      // (…) ** 2
    kSSE,                  // (…).sum(axis=-2)
    kExplained,            // y_hat - y_mean
    kExplainedSquares,     // (…) ** 2
    kSSR,                  // (…).sum(axis=-2)
    kR2Ratio,              // SSE / SST
    kR2,                   // 1 - (…)
    kResidualVariance,     // SSE / (n - k - 1), in R2_adj
    kVarianceRatio,        // (…) / (SST / (n - 1))
    kR2Adj,                // 1 - (…)
    kExplainedVariance,    // SSR / k
    kUnexplainedVariance,  // SSE / (n - k - 1), in F
    kF,                    // (…) / (…)
    kScaledDiagonal,       // XTX_inv.diagonal(…) * SSE
    kCoefVariance,         // (…) / (n - k - 1)
    kStdErr,               // (…) ** 0.5
    kT,                    // coef / std_err
    kOpCount
};

// FloatError bits per operation.
struct OpErrors {
    int bits[kOpCount] = {};
};

// The conditions of NumPy's own operations, collected instead of reported: while entered, the thread's
// errstate is numpy.errstate(all="call") with a handler that gathers them.
class ErrorRecorder {
public:
    ErrorRecorder() = default;
    ErrorRecorder(const ErrorRecorder&) = delete;
    ErrorRecorder& operator=(const ErrorRecorder&) = delete;
    ~ErrorRecorder();  // leaves the errstate, keeping any pending exception

    // 0, or -1 with an exception set.
    int enter();
    // The conditions met since the last take.
    int take();

private:
    // The handler's bits live in its capsule, so a handler that outlives the recorder (one that
    // numpy.geterrcall() handed out meanwhile) still writes to memory of its own.
    rt::Ref capsule_;
    rt::Ref errstate_;
};

// Reports the operations of one fit in order, each once, with the conditions noted for it. The
// statements' part may have stopped at an operation with an exception: that exception is raised when
// the reports reach it, as the statements over the whole stack would have raised it there.
class OpReports {
public:
    OpReports() = default;
    OpReports(const OpReports&) = delete;
    OpReports& operator=(const OpReports&) = delete;

    void note(Op op, int bits) { noted_.bits[op] |= bits; }
    // The statements' conditions, and the exception that stopped them at `failed_at` (pending now).
    void note_statements(const OpErrors& recorded, Op failed_at);
    // Reports every operation before `op` that has not been reported: 0, or -1 with an exception set
    // (a report raised, or the statements' exception was reached).
    int reach(Op op);

private:
    OpErrors noted_;
    int next_ = kGram;
    Op failed_at_ = kOpCount;
    rt::Ref failure_type_, failure_value_, failure_traceback_;
};

}  // namespace ordano::linear
