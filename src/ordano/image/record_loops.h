// Ctrl-C in the sift module's loops over keypoint records that hold the GIL: each record is a few
// microseconds of work on Python objects that runs no bytecode, so nothing else would run the
// interpreter's signal handlers until a loop of hundreds of thousands of records has ended.
#pragma once
#include <Python.h>

namespace ordano::sift {

// Runs the pending signal handlers before records 1024, 2048, ... of a list, some milliseconds apart,
// and so costs nothing measurable; not before the first, since each loop begins where its call does
// or where a stage that looked has just ended. -1 with the exception set when one raised.
inline int check_signals_before(Py_ssize_t record) {
    constexpr Py_ssize_t kRecordsBetweenChecks = 1024;
    return record > 0 && record % kRecordsBetweenChecks == 0 ? PyErr_CheckSignals() : 0;
}

}  // namespace ordano::sift
