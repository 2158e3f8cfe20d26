// Relays of a child process's output to the log, line by line.
#include <string>

#include "nuvra_core/utils/loopkit.h"

namespace loopkit {
namespace {

// Undecodable bytes are replaced and a failing callback is logged: the relay keeps draining,
// so the child never blocks on a full pipe.
nuvra::Task read_stream(py::object stream, py::object callback) {
  for (;;) {
    py::object line = co_await stream.attr("readline")();
    if (py::len(line) == 0) break;
    py::object text = line.attr("decode")("utf-8", "replace").attr("strip")();
    try {
      callback(text);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      log().error("Error in output relay callback: " + std::string(py::str(e.value())));
    }
  }
  co_return py::none();
}

py::tuple create_stdout_and_stderr_tasks(py::module_ m, py::object proc) {
  py::object create_task = nuvra::import("asyncio", "create_task");
  py::object out = create_task(m.attr("read_stream")(proc.attr("stdout"), m.attr("print_stdout")));
  py::object err = create_task(m.attr("read_stream")(proc.attr("stderr"), m.attr("print_stderr")));
  return py::make_tuple(out, err);
}

}  // namespace

void init_relays(py::module_& m) {
  nuvra::def(m, "read_stream", {"stream", "callback"}, read_stream,
             "Relays every line of the stream, decoded and stripped, to callback until the stream ends.");
  nuvra::def(m, "create_stdout_and_stderr_tasks", {"proc"},
             [m](py::object proc) { return create_stdout_and_stderr_tasks(m, proc); },
             "Starts the relays of proc's stdout and stderr on the running loop; returns (stdout task, stderr task).");
  nuvra::def(m, "print_stdout", {"line"}, [](py::object line) { log().info("STDOUT: " + std::string(py::str(line))); },
             "Logs one line of a child's standard output.");
  nuvra::def(m, "print_stderr", {"line"}, [](py::object line) { log().info("STDERR: " + std::string(py::str(line))); },
             "Logs one line of a child's standard error.");
}

}  // namespace loopkit
