// nuvra_core.utils.trialkit: a throw-away file server as a child process, for tests.
#include <dlfcn.h>

#include <string>

#include "runtime/module.h"

namespace {

constexpr double kStartBudget = 5.0, kStopBudget = 30.0, kPollInterval = 0.05;
constexpr double kGracefulEnd = 5.0;

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.utils.trialkit");
  return l;
}

py::module_ asyncio() { return py::module_::import("asyncio"); }
bool port_in_use(py::handle port) {
  return nuvra::import("nuvra_core.networking.wirekit", "is_port_in_use")(port).cast<bool>();
}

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

// The relay tasks of each started server, so stop_process can finish them before it
// collects the output itself; weak, so a forgotten handle is not kept alive.
py::object relays() {
  return nuvra::once([] { return nuvra::import("weakref", "WeakKeyDictionary")(); });
}

nuvra::Task start_file_server(py::module_ m, py::object host, py::object port, py::object path_to_file) {
  if (port_in_use(port))
    nuvra::plain_error("Port '" + std::string(py::str(port)) + "' is already in use, could not start the server");
  py::str script = beside_module(m.attr("__file__"), "../examples/file_server/server");
  py::object pipe = nuvra::import("asyncio.subprocess", "PIPE");
  // The running interpreter, not whatever "python" the search path finds first.
  py::object process = co_await asyncio().attr("create_subprocess_exec")(
      py::module_::import("sys").attr("executable"), script, "--host", host, "--port", py::str(port), "--path_to_file",
      path_to_file, py::arg("stdout") = pipe, py::arg("stderr") = pipe);
  relays()[process] = nuvra::import("nuvra_core.utils.loopkit", "create_stdout_and_stderr_tasks")(process);
  double budget = kStartBudget;
  while (!port_in_use(port)) {
    co_await asyncio().attr("sleep")(kPollInterval);
    budget -= kPollInterval;
    if (budget <= 0) nuvra::plain_error("Server did not start within the given timeout");
  }
  co_return process;
}

// Waits for the relays of a server started here, so nobody else reads its pipes meanwhile.
nuvra::Task finish_relays(py::object process) {
  py::object tasks = relays().attr("pop")(process, py::none());
  if (tasks.is_none()) co_return py::none();
  py::tuple result = co_await asyncio().attr("wait")(tasks, py::arg("timeout") = kGracefulEnd);
  py::object pending = result[1];
  for (py::handle task : pending) task.attr("cancel")();
  co_await asyncio().attr("gather")(*tasks, py::arg("return_exceptions") = true);
  co_return py::none();
}

nuvra::Task stop_process(py::object process, py::object port) {
  process.attr("terminate")();
  bool ended = true;
  try {
    co_await asyncio().attr("wait_for")(process.attr("wait")(), kGracefulEnd);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TimeoutError)) throw;
    ended = false;
  }
  if (!ended) {
    log().info("Process did not terminate gracefully; killing it.");
    process.attr("kill")();
    co_await process.attr("wait")();
  }
  co_await finish_relays(process);
  py::tuple output = co_await process.attr("communicate")();
  if (!output[0].is_none() && py::len(output[0]) > 0)
    log().info("Server stopped. Stdout: " + std::string(py::str(output[0].attr("decode")("utf-8"))));
  if (!output[1].is_none() && py::len(output[1]) > 0)
    log().info("Server stopped with errors: Stderr: " + std::string(py::str(output[1].attr("decode")("utf-8"))));
  double budget = kStopBudget;
  while (port_in_use(port)) {
    co_await asyncio().attr("sleep")(kPollInterval);
    budget -= kPollInterval;
    if (budget <= 0) nuvra::plain_error("Server did not stop within the given timeout");
  }
  co_return py::none();
}

}  // namespace

NUVRA_MODULE(trialkit, m) {
  m.doc() = "A throw-away file server, started as a child process for tests and stopped until its port is free.";
  py::module_::import("os");
  m.attr("Process") = nuvra::import("asyncio.subprocess", "Process");
  m.attr("logger") = log().object();
  py::module_::import("nuvra_core.networking.wirekit");
  py::module_::import("nuvra_core.utils.loopkit");
  const std::string demo = py::repr(beside_module(py::str(module_file()), "../examples/demo/sim/server"));
  nuvra::def(
      m, "start_file_server", {"host='0.0.0.0'", "port=1337", "path_to_file=" + demo},
      [m](py::object host, py::object port, py::object path) { return start_file_server(m, host, port, path); },
      "Starts the file server script as a child process with its output relayed to the log, and returns it "
      "once its port accepts connections.");
  nuvra::def(m, "stop_process", {"process: Process", "port=1337"}, stop_process,
             "Ends the child (terminate, then kill after 5 seconds), logs what is left of its output and waits until "
             "the port is free.");
}
