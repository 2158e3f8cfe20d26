// What the parts of nuvra_core.utils.debug share: running host tools and falling back.
#pragma once

#include <string>

#include "runtime/module.h"

namespace debug {

// Runs a tool (an argument list, no shell), waits at most the module's TOOL_TIMEOUT seconds,
// and returns its standard output decoded as strict UTF-8 and stripped. A missing tool, a
// non-zero exit, a time-out or undecodable output raises.
py::str run_tool(py::object argv, bool discard_stderr = false);
// The same for a command line that needs the system shell (a pipeline).
py::str run_shell(const char* command);

// Calls probe(); any error of the Exception family gives `fallback` instead.
template <class F>
py::object guarded(F probe, const char* fallback) {
  try {
    return probe();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return py::str(fallback);
  }
}

py::object installed_version(const std::string& distribution);

void init_versions(py::module_& m);
void init_report(py::module_& m);

}  // namespace debug
