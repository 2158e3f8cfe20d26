// What a native coroutine keeps of the function that made it (runtime-internal).
#pragma once

#include <Python.h>

#include "runtime/function.h"

namespace nuvra {

struct FunctionObject;

// Borrowed names as they are now, and the definition site (lives as long as the process).
struct FunctionOrigin {
  PyObject* name;
  PyObject* qualname;
  const char* file;
  int line;
};
FunctionOrigin function_origin(FunctionObject* fn);

// Starts a call of `fn` on positional `args` (the object first) for an await in a native frame
// (Callable::start): 1 when started, 0 when the call must be made instead, -1 with the error set and
// the function's site on its traceback.
int start_function(FunctionObject* fn, Slots args, size_t nargs, Started& out);

}  // namespace nuvra
