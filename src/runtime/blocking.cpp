#include "runtime/blocking.h"

#include <cxxabi.h>
#include <unistd.h>

namespace nuvra {

py::object call_blocking(py::handle callable, py::handle args, py::handle kwargs) {
  PyObject* result = nullptr;
  try {
    result = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
  } catch (abi::__forced_unwind&) {
    // The thread is being ended at shutdown: it must neither unwind further nor return.
    for (;;) pause();
  }
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace nuvra
