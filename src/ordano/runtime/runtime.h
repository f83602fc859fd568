// The shared runtime of ordano's extension modules.
#pragma once
#include "function.h"
#include "module.h"
#include "objects.h"
#include "parallel.h"
