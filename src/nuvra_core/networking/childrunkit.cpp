// nuvra_core.networking.childrunkit: child processes for user code, with their output relayed
// to the log line by line, time-outs, signals, and an orderly stop of server processes.
#include <optional>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/copies.h"
#include "runtime/module.h"

namespace {

constexpr double kRelayJoinAfterTimeout = 5.0;
constexpr double kExitWait = 5.0;
constexpr double kPortInterval = 0.05;

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.networking.childrunkit");
  return logger;
}

py::module_ self() { return py::module_::import("nuvra_core.networking.childrunkit"); }
py::module_ subprocess() { return py::module_::import("subprocess"); }

// The host's search path for the child. An empty first entry (the current directory of an
// interactive interpreter) is dropped; no entry loses a character (the value stays a Python str,
// so an undecodable file name's surrogate escapes reach the child's environment as they came).
py::object search_path() {
  py::list entries = nuvra::list_copy(nuvra::import("sys", "path"));  // sys.path itself stays whole
  if (py::len(entries) > 0 && nuvra::length(py::str(entries[0])) == 0) entries.attr("pop")(0);
  return py::str(":").attr("join")(entries);
}

py::object run_command_in_subprocess(py::object command) {
  nuvra::require_type(command, &PyUnicode_Type, "command");
  // exec takes bytes: text UTF-8 cannot hold is refused here, naming the argument.
  (void)nuvra::name_text(command, "command", "run_command_in_subprocess");
  py::dict env = py::dict(nuvra::import("os", "environ"));
  env["PYTHONPATH"] = search_path();
  py::object words = nuvra::import("shlex", "split")(command);
  return subprocess().attr("Popen")(words, py::arg("env") = env, py::arg("start_new_session") = true);
}

void print_live_output(py::object pipe, py::object prefix) {
  const std::string label = nuvra::str_text(prefix) + ": ";
  for (;;) {
    py::object line = pipe.attr("readline")();
    if (py::len(line) == 0) return;
    log().info(label + nuvra::str_text(line.attr("strip")()));
  }
}

// Text pipes decode with replacement, so a byte that is not UTF-8 never stops a relay (a pipe
// nobody reads would block the child).
py::object start_piped(py::object command, py::object cwd, py::object env, bool line_buffered) {
  py::module_ sp = subprocess();
  return sp.attr("Popen")(command, py::arg("cwd") = cwd, py::arg("env") = env, py::arg("stdout") = sp.attr("PIPE"),
                          py::arg("stderr") = sp.attr("PIPE"), py::arg("text") = true,
                          py::arg("encoding") = "utf-8", py::arg("errors") = "replace",
                          py::arg("bufsize") = line_buffered ? 1 : -1);
}

py::object relay_thread(py::object pipe, const char* prefix) {
  py::object thread = nuvra::import("threading", "Thread")(py::arg("target") = self().attr("print_live_output"),
                                                           py::arg("args") = py::make_tuple(pipe, prefix));
  thread.attr("start")();
  return thread;
}

long run_command_with_live_output(py::object command, py::object cwd) {
  py::object process = start_piped(command, cwd, py::none(), true);
  py::object out = relay_thread(process.attr("stdout"), "STDOUT");
  py::object err = relay_thread(process.attr("stderr"), "STDERR");
  process.attr("wait")();
  out.attr("join")();
  err.attr("join")();
  const long code = nuvra::int_argument<long>(process.attr("returncode"), "returncode");
  log().info("Process finished with return code: " + std::to_string(code));
  return code;
}

void runner_init(py::object self_, py::object command, py::object cwd, py::object timeout, py::object env) {
  self_.attr("command") = command;
  self_.attr("process") = py::none();
  self_.attr("cwd") = cwd;
  self_.attr("timeout") = timeout;
  self_.attr("env") = env;
}

void runner_run(py::object self_) {
  py::object command = self_.attr("command");
  log().info("============================= CMD RUN START: ==============================");
  log().info(nuvra::str_text(command));
  log().info("===========================================================================");
  py::object process = start_piped(command, self_.attr("cwd"), self_.attr("env"), false);
  self_.attr("process") = process;
  py::object out = relay_thread(process.attr("stdout"), "STDOUT");
  py::object err = relay_thread(process.attr("stderr"), "STDERR");
  log().info("============================== CMD RUN END ================================");
  py::object timeout = self_.attr("timeout");
  try {
    process.attr("wait")(py::arg("timeout") = timeout);
  } catch (py::error_already_set& e) {
    if (!e.matches(subprocess().attr("TimeoutExpired"))) throw;
    log().error("Process timed out after " + nuvra::str_text(timeout) + " seconds. Terminating...");
    process.attr("kill")();
    out.attr("join")(kRelayJoinAfterTimeout);
    err.attr("join")(kRelayJoinAfterTimeout);
    nuvra::raise_during(e, subprocess().attr("TimeoutExpired")(command, timeout));
  }
  out.attr("join")();
  err.attr("join")();
  py::object code = process.attr("returncode");
  if (!nuvra::equal(code, py::int_(0))) {
    py::object failure = subprocess().attr("CalledProcessError")(
        code, command, py::arg("output") = process.attr("stdout").attr("read")(),
        py::arg("stderr") = process.attr("stderr").attr("read")());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
    throw py::error_already_set();
  }
}

void runner_run_as_thread(py::object self_) {
  nuvra::import("threading", "Thread")(py::arg("target") = self_.attr("run")).attr("start")();
}

void signal_child(py::object self_, const char* signal_name, const char* message) {
  py::object process = self_.attr("process");
  if (process.is_none() || !process.attr("poll")().is_none()) return;
  process.attr("send_signal")(nuvra::import("signal", signal_name));
  log().info(message);
}

nuvra::Task stop_process(py::object server_task, py::object check_port) {
  py::module_ asyncio = py::module_::import("asyncio");
  server_task.attr("terminate")();
  bool exited = true;
  try {
    co_await asyncio.attr("wait_for")(server_task.attr("wait")(), kExitWait);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TimeoutError)) throw;
    exited = false;
  }
  if (!exited) {
    log().info("Server did not terminate gracefully; killing it.");
    server_task.attr("kill")();
    co_await server_task.attr("wait")();
  }
  py::tuple output = co_await server_task.attr("communicate")();
  for (int i = 0; i < 2; ++i) {
    py::object data = output[i];
    if (data.is_none() || py::len(data) == 0) continue;
    const std::string decoded = nuvra::str_text(data.attr("decode")("utf-8", "replace"));
    log().info((i == 0 ? "Server stopped. Stdout: " : "Server stopped with errors: Stderr: ") + decoded);
  }
  if (check_port.is_none()) co_return py::none();
  py::object in_use = nuvra::import("nuvra_core.networking.wirekit", "is_port_in_use");
  double budget = nuvra::float_argument(self().attr("_PORT_WAIT_BUDGET"), "_PORT_WAIT_BUDGET");
  for (;;) {
    // Each probe is a blocking connect: it runs off the loop.
    if (!nuvra::truth(co_await asyncio.attr("to_thread")(in_use, check_port))) co_return py::none();
    co_await asyncio.attr("sleep")(kPortInterval);
    budget -= kPortInterval;
    if (budget <= 0) nuvra::raise(nuvra::ErrorKind::kTimeout, "Process did not stop within the given timeout");
  }
}

}  // namespace

NUVRA_MODULE(childrunkit, m) {
  m.doc() = "Child processes for user code: relayed output, time-outs, signals and orderly server stops.";
  m.attr("logger") = log().object();
  m.attr("_PORT_WAIT_BUDGET") = 60.0;  // seconds stop_process waits for a port to be freed
  nuvra::def(m, "run_command_in_subprocess", {"command: str"}, run_command_in_subprocess,
             "Starts the command line (split like a POSIX shell, never run by one) in a session of its own,\n"
             "with the host's search path as PYTHONPATH; returns its Popen at once.");
  nuvra::def(m, "print_live_output", {"pipe", "prefix"}, print_live_output,
             "Logs every line of the text stream as '<prefix>: <line>' until it ends.");
  nuvra::def(m, "run_command_with_live_output", {"command", "cwd=None"}, run_command_with_live_output,
             "Runs the command with both output streams relayed to the log; returns its return code.");
  nuvra::Class(m, "SubprocessRunner")
      .doc("Runs one command with relayed output and an optional time-out; another thread may signal it.")
      .init({"self", "command", "cwd=None", "timeout=None", "env=None"}, runner_init)
      .method("run", {"self"}, runner_run)
      .method("run_as_thread", {"self"}, runner_run_as_thread)
      .method("terminate", {"self"},
              [](py::object s) { signal_child(s, "SIGTERM", "Subprocess terminated."); })
      .method("interrupt", {"self"},
              [](py::object s) { signal_child(s, "SIGINT", "Subprocess interrupted."); })
      .method("get_return_code", {"self"}, [](py::object s) { return py::object(s.attr("process").attr("returncode")); })
      .build();
  nuvra::def(
      m, "stop_process", {"server_task", "check_port: int | None = None"},
      [](py::object server_task, py::object check_port) {
        py::object port = check_port.is_none() ? check_port : py::int_(nuvra::whole_number(check_port, "check_port"));
        return stop_process(server_task, port);
      },
      "Stops a server started with asyncio's subprocess interface, logs what it wrote, and with\n"
      "check_port waits until that port is free (NuvraTimeoutError after about 60 seconds).");
}
