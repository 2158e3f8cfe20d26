// What a native coroutine keeps of the function that made it (runtime-internal).
#pragma once

#include <Python.h>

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

}  // namespace nuvra
