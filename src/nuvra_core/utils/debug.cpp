// nuvra_core.utils.debug: versions of the kit, its tools and the host, and the debug report.
#include "nuvra_core/utils/debug.h"

namespace debug {
namespace {

// Long enough for a slow tool, short enough that a hung one cannot stall start-up.
constexpr double kToolTimeout = 5.0;

py::object run(py::object command, bool shell, bool discard_stderr) {
  py::module_ subprocess = py::module_::import("subprocess");
  py::object timeout = py::module_::import("nuvra_core.utils.debug").attr("TOOL_TIMEOUT");
  py::object done = subprocess.attr("run")(
      command, py::arg("stdout") = subprocess.attr("PIPE"),
      py::arg("stderr") = discard_stderr ? py::object(subprocess.attr("DEVNULL")) : py::object(py::none()),
      py::arg("shell") = shell, py::arg("timeout") = timeout, py::arg("check") = true);
  return done.attr("stdout").attr("decode")("utf-8").attr("strip")();
}

}  // namespace

py::str run_tool(py::object argv, bool discard_stderr) { return run(argv, false, discard_stderr); }

py::str run_shell(const char* command) { return run(py::str(command), true, false); }

py::object installed_version(const std::string& distribution) {
  return nuvra::import("importlib.metadata", "version")(distribution);
}

}  // namespace debug

NUVRA_MODULE(debug, m) {
  m.doc() = "Versions of the kit's distributions, its tools and the host, and the debug report built from them.";
  m.attr("TOOL_TIMEOUT") = py::float_(debug::kToolTimeout);
  debug::init_versions(m);
  debug::init_report(m);
}
