// Native code on threads the interpreter does not join: Python calls that may block, and the
// thread's end at interpreter shutdown.
//
// CPython 3.12 ends a thread that takes the GIL after finalization has begun with pthread_exit: a
// forced unwind (abi::__forced_unwind) through every frame above. A `catch (...)` that does not
// rethrow it, or a noexcept frame it reaches, aborts the process; a destructor it runs releases
// Python objects without the GIL while the interpreter is torn down. Native code that meets it
// stops the thread where it is instead (`park_exiting_thread`): the thread holds no lock of the
// interpreter's, and the process ends with the main thread's exit code.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// Called as a thread first runs native code: from then on, when the thread is ended at shutdown,
// it parks before the unwind reaches any frame (no destructor or catch above runs at all). Native
// function calls and coroutine steps call it; after the first time it costs a compare of the
// thread's id while calls come from one thread, and a thread-local test when they alternate.
NUVRA_API void guard_thread_exit() noexcept;

// Sleeps until the process ends. Only for a thread being ended at shutdown, inside the catch of
// the forced unwind, or where it holds no thread state.
[[noreturn]] NUVRA_API void park_exiting_thread() noexcept;

// First in a `catch (...)` that keeps the exception for later or calls Python before it rethrows
// (what nuvra::rethrow_unless_ordinary() and nuvra::set_python_error_from_current_exception() do
// on their own): parks when the exception being handled is the thread's end.
NUVRA_API void park_if_thread_exit() noexcept;

// First in a destructor or cleanup that calls Python: a thread without its thread state here is
// being unwound by its exit at shutdown, and must not touch Python objects: it parks.
NUVRA_API void park_if_detached() noexcept;

// Takes the GIL back after PyEval_SaveThread; a thread ended at shutdown meanwhile parks here.
NUVRA_API void restore_thread(PyThreadState* state) noexcept;

// The GIL let go for the scope (what py::gil_scoped_release does, whose destructor aborts the
// process when the thread is ended at shutdown while it waits).
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { restore_thread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// callable(*args, **kwargs) for a call that can wait (network, child processes, sleeps) on a
// daemon thread. When the interpreter shuts down during the wait, the thread stops at this call
// (before any native frame above releases what it holds) and sleeps until the process ends.
NUVRA_API py::object call_blocking(py::handle callable, py::handle args = py::tuple(), py::handle kwargs = {});

}  // namespace nuvra
