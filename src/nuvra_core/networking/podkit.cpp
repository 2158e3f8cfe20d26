// nuvra_core.networking.podkit: a cluster resource reached on a local port through a
// `kubectl port-forward` child process run on a daemon thread.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/logrelay.h"
#include "runtime/module.h"
#include "runtime/text.h"

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.networking.podkit");
  return logger;
}

// A resource or namespace beginning with "-" would be read by kubectl as an option.
void refuse_option(py::handle value, const char* name) {
  if (value.is_none()) return;
  const std::string name_given = nuvra::name_text(value, name);  // handed to kubectl
  if (name_given.starts_with("-"))
    nuvra::value_error(std::string("argument '") + name + "' must not begin with '-': " + name_given);
}

void init(py::object self, py::object service_name, py::object remote_port, py::object local_port, py::object namespace_,
          py::object address) {
  nuvra::require_type(service_name, &PyUnicode_Type, "service_name");
  nuvra::require_type_or_none(namespace_, &PyUnicode_Type, "namespace");
  nuvra::require_type(address, &PyUnicode_Type, "address");
  refuse_option(service_name, "service_name");
  refuse_option(namespace_, "namespace");
  refuse_option(address, "address");
  // Both ports are handed to kubectl as text.
  nuvra::name_text(remote_port, "remote_port");
  if (!local_port.is_none()) nuvra::name_text(local_port, "local_port");
  nuvra::import("threading", "Thread").attr("__init__")(self);
  self.attr("service_name") = service_name;
  self.attr("namespace") = namespace_;
  self.attr("remote_port") = remote_port;
  self.attr("local_port") = py::bool_(local_port) ? local_port : remote_port;
  self.attr("address") = address;
  self.attr("daemon") = true;
  self.attr("stop_event") = nuvra::import("threading", "Event")();
  // Set once kubectl reports that it listens on the local port: only then is the port its own.
  self.attr("forwarding") = nuvra::import("threading", "Event")();
  self.attr("_stopping") = nuvra::import("threading", "Event")();
  self.attr("process") = py::none();
}

py::list arguments(py::handle self) {
  py::list argv;
  argv.append("kubectl");
  argv.append("port-forward");
  argv.append("--address=" + nuvra::str_text(self.attr("address")));
  argv.append(self.attr("service_name"));
  argv.append(nuvra::str_text(self.attr("local_port")) + ":" + nuvra::str_text(self.attr("remote_port")));
  if (py::bool_(self.attr("namespace"))) {
    argv.append("-n");
    argv.append(self.attr("namespace"));
  }
  return argv;
}

// kubectl's output, both streams in one pipe: its reports ("Forwarding from 127.0.0.1:8080 ->
// 8080", "Handling connection for 8080") go to the debug log, the report of a listener on the
// local port sets `forwarding`, every other line is an error line. Lines that are not UTF-8 are
// shown with replacement characters, and the relay goes on: a pipe nobody reads would stall the
// forward. A line without newline is cut at 1 MiB, so a child cannot grow one without bound.
void relay(py::handle self, py::handle pipe) {
  const std::string listening = ":" + nuvra::str_text(self.attr("local_port")) + " -> ";
  for (;;) {
    py::bytes raw = pipe.attr("readline")(nuvra::kLongestLogLine);
    if (py::len(raw) == 0) break;
    std::string line = nuvra::str_text(raw.attr("decode")("utf-8", "replace").attr("strip")());
    if (line.starts_with("Forwarding from ")) {
      if (line.find(listening) != std::string::npos) self.attr("forwarding").attr("set")();
      log().debug(line);
    } else if (line.starts_with("Handling connection for ")) {
      log().debug(line);
    } else {
      log().error(line);
    }
  }
  pipe.attr("close")();
}

void run(py::object self) {
  py::list argv = arguments(self);
  try {
    try {
      log().debug("Starting port forwarding: '" + nuvra::str_text(py::str(" ").attr("join")(argv)) +
                  "' (port remote: " + nuvra::str_text(self.attr("remote_port")) +
                  " -> port local: " + nuvra::str_text(self.attr("local_port")) + ")");
      py::module_ subprocess = py::module_::import("subprocess");
      if (py::bool_(self.attr("_stopping").attr("is_set")())) {  // stopped before it started
        self.attr("stop_event").attr("set")();
        return;
      }
      py::object process = subprocess.attr("Popen")(argv, py::arg("stdout") = subprocess.attr("PIPE"),
                                                    py::arg("stderr") = subprocess.attr("STDOUT"));
      self.attr("process") = process;
      // A stop() that came while the child was being started found no process to end.
      if (py::bool_(self.attr("_stopping").attr("is_set")())) process.attr("kill")();
      relay(self, process.attr("stdout"));
      const long code = nuvra::int_argument<long>(process.attr("wait")(), "returncode");
      if (code != 0) nuvra::plain_error("Port forwarding exited with code " + std::to_string(code));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      log().info("Error while port forwarding: " + nuvra::str_text(e.value()));
    }
  } catch (...) {
    nuvra::park_if_thread_exit();
    self.attr("stop_event").attr("set")();
    throw;
  }
  self.attr("stop_event").attr("set")();
}

void stop(py::object self) {
  // Once the thread runs, a stop that comes before its child exists keeps the child from staying.
  if (!self.attr("ident").is_none()) self.attr("_stopping").attr("set")();
  py::object process = nuvra::attr_or(self, "process", py::none());
  if (process.is_none()) return;
  if (process.attr("poll")().is_none()) process.attr("kill")();
  process.attr("wait")();
}

std::string random_id(py::object length) {
  const long n = nuvra::whole_number(length, "length");
  if (n < 0) nuvra::value_error("argument 'length' must not be negative, not " + std::to_string(n));
  return nuvra::str_text(nuvra::import("secrets", "token_hex")(n / 2));
}

}  // namespace

NUVRA_MODULE(podkit, m) {
  m.doc() = "Port forwarding to cluster resources through kubectl, and short random ids.";
  m.attr("logger") = log().object();
  nuvra::Class(m, "PortForwarder", {nuvra::import("threading", "Thread")})
      .doc("A daemon thread running `kubectl port-forward` for one resource until stopped.\n\n"
           "The forward listens on `address` of the local machine (localhost unless the caller names another).")
      .init({"self", "service_name: str", "remote_port", "local_port=None", "namespace: str | None = None", "*",
             "address: str = 'localhost'"},
            init)
      .method("run", {"self"}, run)
      .method("stop", {"self"}, stop)
      .build();
  nuvra::def(m, "random_id", {"length: int = 6"}, random_id,
             "length // 2 random bytes as lowercase hexadecimal text.");
}
