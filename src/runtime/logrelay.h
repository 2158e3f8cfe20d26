// Relaying a hosted server's log stream (container or pod) to a module logger, line by line.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "runtime/export.h"
#include "runtime/log.h"

namespace nuvra {
namespace py = pybind11;

// The longest line a relay of outside output holds (1 MiB): a longer one is logged in pieces of
// this size, so a peer that never sends a newline cannot grow the relay's memory without bound.
inline constexpr size_t kLongestLogLine = 1024 * 1024;

// Iterates `chunks` (bytes in arrival order) and logs at info level `prefix` + each line,
// stripped of surrounding white space. Decoding is incremental with replacement, so a character
// split across chunks survives and bad bytes never end the relay; a line ends at every "\n" in
// any chunk or after kLongestLogLine bytes (at a character boundary), and text left when the
// stream ends is logged as a last line.
NUVRA_API void relay_log_lines(py::handle chunks, const Logger& logger, const std::string& prefix);

// Runs `body` on a new daemon thread (a relay never holds the interpreter open) and returns the thread.
NUVRA_API py::object start_daemon_thread(py::object body);

}  // namespace nuvra
