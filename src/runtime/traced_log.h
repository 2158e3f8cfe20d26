// An error line with its traceback attached to the record: the logger's handlers (a run's log
// file, say) write both, and nothing reaches the terminal past them.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// `logger` is a logging.Logger; a line that cannot be logged never raises into the caller.
NUVRA_API void log_error_with_traceback(py::handle logger, std::string_view text,
                                        const py::error_already_set& error) noexcept;

}  // namespace nuvra
