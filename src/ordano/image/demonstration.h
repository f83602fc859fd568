// The matching demonstration that the sift module runs when it is the main program.
#pragma once
#include "ordano/runtime/runtime.h"

namespace ordano::sift {
// Runs the demonstration in the module body's "__main__" branch; 0, or -1 with an exception set.
int run_demonstration(rt::Module& m);
}  // namespace ordano::sift
