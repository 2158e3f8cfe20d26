#include "runtime/blocking.h"
#include "runtime/childserver.h"

#include <unistd.h>

#include <exception>
#include <string>

#include "runtime/errors.h"
#include "runtime/listening.h"
#include "runtime/module.h"
#include "runtime/once.h"
#include "runtime/streams.h"
#include "runtime/text.h"
#include "runtime/truth.h"

namespace nuvra {
namespace {

constexpr double kGrace = 5.0;

py::module_ asyncio() { return py::module_::import("asyncio"); }

// Per started process: (relay tasks, port, host). Weak, so a dropped handle is not kept alive.
py::object started() {
  return nuvra::once([] { return nuvra::import("weakref", "WeakKeyDictionary")(); });
}

bool probe(const py::object& port_in_use, const py::object& port, const py::object& host) {
  return truth(host.is_none() ? port_in_use(port) : port_in_use(port, host));
}

// Terminate, then kill after the grace time; true when terminate was not enough.
Task end_process(py::object process) {
  bool killed = false;
  if (process.attr("returncode").is_none()) {
    try {
      process.attr("terminate")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
    try {
      co_await asyncio().attr("wait_for")(process.attr("wait")(), kGrace);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TimeoutError)) throw;
      killed = true;
    }
    if (killed) {
      try {
        process.attr("kill")();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ProcessLookupError)) throw;
      }
      co_await process.attr("wait")();
    }
  } else {
    co_await process.attr("wait")();
  }
  co_return py::bool_(killed);
}

// The relays read the same pipes communicate() would: let them reach the end (bounded), then cancel.
Task finish_relays(py::object tasks) {
  if (tasks.is_none()) co_return py::none();
  py::tuple result = co_await asyncio().attr("wait")(tasks, py::arg("timeout") = kGrace);
  for (py::handle task : py::reinterpret_borrow<py::object>(result[1])) task.attr("cancel")();
  co_await asyncio().attr("gather")(*tasks, py::arg("return_exceptions") = true);
  co_return py::none();
}

// The address a start probes, as it can be used.
std::string where(const ChildStart& start) {
  const std::string host = start.host.is_none() ? "localhost" : str_text(start.host);
  return usable_host(host) + ":" + str_text(start.port);
}

std::string decoded(py::handle bytes) { return str_text(bytes.attr("decode")("utf-8", "replace")); }

}  // namespace

py::list tied_to_parent(py::handle command) {
  py::list tied;
  py::object threading = py::module_::import("threading");
  if (threading.attr("main_thread")().is(threading.attr("current_thread")())) {
    py::object path = py::module_::import("os").attr("path");
    tied.append(path.attr("join")(path.attr("dirname")(nuvra::import("nuvra_core", "__file__")), "_tied"));
    tied.append(py::str(std::to_string(::getpid())));
  }
  for (py::handle part : py::iter(command)) tied.append(part);
  return tied;
}

py::object child_interpreter() {
  py::object executable = nuvra::import("sys", "executable");
  if (!executable.is_none() && py::len(executable) > 0) return executable;
  py::object found = nuvra::import("shutil", "which")("python");
  return found.is_none() ? py::str("python") : found;
}

Task start_child_server(ChildStart start) {
  if (probe(start.port_in_use, start.port, start.host))
    plain_error("Port '" + str_text(start.port) + "' is already in use, could not start the server");
  py::object pipe = nuvra::import("asyncio.subprocess", "PIPE");
  py::list command;
  command.append(child_interpreter());
  for (py::handle arg : start.args) command.append(arg);
  py::object process = co_await asyncio().attr("create_subprocess_exec")(
      *tied_to_parent(command), py::arg("stdout") = pipe, py::arg("stderr") = pipe, py::arg("env") = start.env);
  py::object tasks = start.relay(process);
  started()[process] = py::make_tuple(tasks, start.port, start.host);
  std::exception_ptr failure;
  try {
    double budget = start.budget;
    while (!probe(start.port_in_use, start.port, start.host)) {
      co_await asyncio().attr("sleep")(start.interval);
      budget -= start.interval;
      py::object code = process.attr("returncode");
      if (start.notice_exit && !code.is_none())
        plain_error("Server process exited unexpectedly with code " + str_text(code) +
                    (start.name.empty() ? "" : ": " + start.name + " ended before it listened on " + where(start)));
      if (budget <= 0 && start.name.empty()) plain_error("Server did not start within the given timeout");
      if (budget <= 0)
        raise(ErrorKind::kTimeout, "Server did not start within the given timeout: " + start.name +
                                       " did not listen on " + where(start) + " within " + float_text(start.budget) +
                                       " s");
    }
  } catch (...) {
    nuvra::park_if_thread_exit();
    failure = std::current_exception();
  }
  if (failure) {
    // No handle reaches the caller: stop the child here, then raise the start's error.
    co_await end_process(process);
    started().attr("pop")(process, py::none());
    co_await finish_relays(tasks);
    std::rethrow_exception(failure);
  }
  co_return process;
}

Task stop_child_server(ChildStop stop) {
  py::object killed = co_await end_process(stop.process);
  if (truth(killed)) stop.logger.attr("info")(stop.kill_line);
  py::object entry = started().attr("pop")(stop.process, py::none());
  py::object port = stop.default_port;
  py::object host = py::none();
  if (!entry.is_none()) {
    co_await finish_relays(entry[py::int_(0)]);
    if (stop.recorded_port) {
      port = entry[py::int_(1)];
      host = entry[py::int_(2)];
    }
  }
  py::tuple output = co_await stop.process.attr("communicate")();
  if (!output[0].is_none() && py::len(output[0]) > 0)
    stop.logger.attr("info")("Server stopped. Stdout: " + decoded(output[0]));
  if (!output[1].is_none() && py::len(output[1]) > 0)
    stop.logger.attr("info")("Server stopped with errors: Stderr: " + decoded(output[1]));
  double budget = stop.budget;
  while (probe(stop.port_in_use, port, host)) {
    co_await asyncio().attr("sleep")(stop.interval);
    budget -= stop.interval;
    if (budget <= 0) plain_error("Server did not stop within the given timeout");
  }
  co_return py::none();
}

void remove_in_place(const std::string& path) {
  py::module_ os = py::module_::import("os");
  py::object p = py::str(path);
  if (!truth(os.attr("path").attr("lexists")(p))) return;
  if (truth(os.attr("path").attr("islink")(p)) || !truth(os.attr("path").attr("isdir")(p))) {
    os.attr("unlink")(p);
    return;
  }
  // rmtree unlinks the links it meets inside instead of following them.
  nuvra::import("shutil", "rmtree")(p);
}

}  // namespace nuvra
