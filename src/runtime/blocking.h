// Python calls that may block, made from native code on threads the interpreter does not join.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// callable(*args, **kwargs) for a call that can wait (network, child processes, sleeps) on a
// daemon thread. When the interpreter shuts down during the wait, CPython 3.12 ends such a thread
// by unwinding its stack from inside the call; the native frames above would then release Python
// objects without the GIL while the interpreter is torn down, and crash it. Here the thread stops
// at this call instead and sleeps until the process ends.
NUVRA_API py::object call_blocking(py::handle callable, py::handle args = py::tuple(), py::handle kwargs = {});

}  // namespace nuvra
