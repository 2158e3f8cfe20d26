// nuvra_core.utils.trialkit: a throw-away file server as a child process, for tests.
#include <dlfcn.h>

#include <string>

#include "runtime/childserver.h"
#include "runtime/module.h"

namespace {

constexpr double kStartBudget = 5.0, kStopBudget = 30.0, kPollInterval = 0.05;

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.utils.trialkit");
  return l;
}

py::object wirekit_probe() { return nuvra::import("nuvra_core.networking.wirekit", "is_port_in_use"); }

// This module's own file: an extension module's __file__ is set only after its body has run.
std::string module_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_file), &info) == 0 || info.dli_fname == nullptr)
    nuvra::runtime_error("cannot find the file of nuvra_core.utils.trialkit");
  return info.dli_fname;
}

py::str beside_module(py::handle file, const char* relative) {
  py::module_ path = py::module_::import("os.path");
  return path.attr("join")(path.attr("dirname")(file), relative);
}

nuvra::Task start_file_server(py::module_ m, py::object host, py::object port, py::object path_to_file) {
  nuvra::ChildStart start;
  start.args = py::list(py::make_tuple(beside_module(m.attr("__file__"), "../examples/file_server/server"), "--host",
                                       host, "--port", py::str(port), "--path_to_file", path_to_file));
  start.port = port;
  start.budget = kStartBudget;
  start.interval = kPollInterval;
  start.port_in_use = wirekit_probe();
  start.relay = nuvra::import("nuvra_core.utils.loopkit", "create_stdout_and_stderr_tasks");
  return nuvra::start_child_server(std::move(start));
}

nuvra::Task stop_process(py::object process, py::object port) {
  nuvra::ChildStop stop;
  stop.process = std::move(process);
  stop.default_port = port;
  stop.recorded_port = false;
  stop.budget = kStopBudget;
  stop.interval = kPollInterval;
  stop.port_in_use = wirekit_probe();
  stop.logger = py::reinterpret_borrow<py::object>(log().object());
  stop.kill_line = "Process did not terminate gracefully; killing it.";
  return nuvra::stop_child_server(std::move(stop));
}

}  // namespace

NUVRA_MODULE(trialkit, m) {
  m.doc() = "A throw-away file server, started as a child process for tests and stopped until its port is free.";
  py::module_::import("os");
  m.attr("Process") = nuvra::import("asyncio.subprocess", "Process");
  m.attr("logger") = log().object();
  py::module_::import("nuvra_core.networking.wirekit");
  py::module_::import("nuvra_core.utils.loopkit");
  const std::string demo =
      nuvra::str_text(py::repr(beside_module(py::str(module_file()), "../examples/demo/sim/server")));
  nuvra::def(
      m, "start_file_server", {"host='0.0.0.0'", "port=1337", "path_to_file=" + demo},
      [m](py::object host, py::object port, py::object path) { return start_file_server(m, host, port, path); },
      "Starts the file server script as a child process with its output relayed to the log, and returns it "
      "once its port accepts connections.");
  nuvra::def(m, "stop_process", {"process: Process", "port=1337"}, stop_process,
             "Ends the child (terminate, then kill after 5 seconds), logs what is left of its output and waits until "
             "the port is free.");
}
