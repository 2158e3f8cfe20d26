// Relays of a child process's output to the log, line by line.
#include <string>

#include "nuvra_core/utils/loopkit.h"

namespace loopkit {
namespace {

constexpr Py_ssize_t kChunk = 64 * 1024;
// A line longer than this reaches the callback in pieces of this size, so no single line
// can hold the relay's memory or stop it.
constexpr size_t kLongestLine = 1024 * 1024;

void deliver(py::handle callback, const char* data, size_t size) {
  py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "replace"));
  if (!text) throw py::error_already_set();
  try {
    callback(text.attr("strip")());
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().error("Error in output relay callback: " + nuvra::str_text(e.value()));
  }
}

// The stream is read in chunks and split into lines here: a stream reader's readline gives
// up on a line over its limit and would leave the child blocked on a full pipe. Undecodable
// bytes are replaced and a failing callback is logged, so the relay drains to the end.
nuvra::Task read_stream(py::object stream, py::object callback) {
  static const nuvra::Name kRead("read");
  py::object read = stream.attr(kRead);
  std::string pending;
  for (;;) {
    py::object chunk = co_await read(kChunk);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw py::error_already_set();
    if (size == 0) break;
    pending.append(data, static_cast<size_t>(size));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      deliver(callback, pending.data() + start, end - start);
    for (; pending.size() - start >= kLongestLine; start += kLongestLine)
      deliver(callback, pending.data() + start, kLongestLine);
    pending.erase(0, start);
  }
  if (!pending.empty()) deliver(callback, pending.data(), pending.size());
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
  nuvra::def(
      m, "create_stdout_and_stderr_tasks", {"proc"},
      [m](py::object proc) { return create_stdout_and_stderr_tasks(m, proc); },
      "Starts the relays of proc's stdout and stderr on the running loop; returns (stdout task, stderr task).");
  nuvra::def(
      m, "print_stdout", {"line"}, [](py::object line) { log().info("STDOUT: " + nuvra::str_text(line)); },
      "Logs one line of a child's standard output.");
  nuvra::def(
      m, "print_stderr", {"line"}, [](py::object line) { log().info("STDERR: " + nuvra::str_text(line)); },
      "Logs one line of a child's standard error.");
}

}  // namespace loopkit
