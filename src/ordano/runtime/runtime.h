// The shared runtime of ordano's extension modules.
#pragma once
#include "arguments.h"
#include "call.h"
#include "function.h"
#include "gil.h"
#include "module.h"
#include "objects.h"
#include "parallel.h"
#include "ref.h"
