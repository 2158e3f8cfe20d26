// Where a native cleanup cannot raise (a destructor, a log line that never raises into its caller)
// and a Python error stands: an ordinary one is reported as unraisable, as Python reports an
// error in __del__; a KeyboardInterrupt is not dropped but delivered again at the interpreter's
// next check, as if Ctrl-C came a moment later.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {

// Handles the current Python error (which must be set) and clears it; `where` names the cleanup.
NUVRA_API void keep_interrupt_or_report(PyObject* where) noexcept;
// The same for an error caught as py::error_already_set.
NUVRA_API void keep_interrupt_or_report(pybind11::error_already_set& e, const char* where) noexcept;

}  // namespace nuvra
