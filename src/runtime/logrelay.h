// Relaying a hosted server's log stream (container or pod) to a module logger, line by line.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/export.h"
#include "runtime/log.h"

namespace nuvra {
namespace py = pybind11;

// Iterates `chunks` (bytes in arrival order) and logs at info level `prefix` + each line,
// stripped of surrounding white space. Decoding is incremental with replacement, so a character
// split across chunks survives and bad bytes never end the relay; a line ends at every "\n" in
// any chunk, and text left when the stream ends is logged as a last line.
NUVRA_API void relay_log_lines(py::handle chunks, const Logger& logger, const std::string& prefix);

// Runs `body` on a new daemon thread (a relay never holds the interpreter open) and returns the thread.
NUVRA_API py::object start_daemon_thread(py::object body);

}  // namespace nuvra
