// Server scripts run as children of this process: started on the running interpreter, their
// output relayed to the log, found ready and gone by probing their port, and stopped again.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/coroutine.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// The interpreter a child server runs on: this one, else "python" from the search path.
NUVRA_API py::object child_interpreter();

// `command` (a program and its arguments) run through the kit's exec step that ties it to this
// process: the kernel kills it when the calling thread ends, even by SIGKILL, and a parent gone
// before the tie held ends it at once. No Python runs between fork and exec, so a start beside
// running gRPC threads cannot abort. Only a child of the main thread is tied: the kernel counts
// the starting thread as the parent, and a worker thread (a bridge's loop, say) ends long before
// the process does; elsewhere the command comes back as given (a new list).
NUVRA_API py::list tied_to_parent(py::handle command);

struct ChildStart {
  py::list args;                 // after the interpreter: the script and its options
  py::object env = py::none();   // None: the caller's environment
  py::object port;               // probed for readiness; recorded for the stop
  py::object host = py::none();  // the host the server is given, probed there; None: the local machine
  double budget = 5.0;           // seconds of probing before giving up
  double interval = 0.05;        // pause between two probes
  bool notice_exit = false;      // an early exit raises "Server process exited unexpectedly with code N"
  py::object port_in_use;        // callable(port) -> bool, or callable(port, host) when a host is given
  py::object relay;              // callable(process) -> the two relay tasks
  // Names the server in the start's errors ("the server /x/server.py"): a start past its budget
  // is then a NuvraTimeoutError saying where it did not listen and how long it was given, and an
  // early exit says which server ended. Empty: the plain texts alone.
  std::string name;
};

// Starts the child, relays its output and co_returns its process once the port accepts
// connections (probed `budget / interval` times, `interval` apart). A start that gives up stops the child (terminate, kill after 5 s) before
// raising, so a failed start leaves nothing running.
NUVRA_API Task start_child_server(ChildStart start);

struct ChildStop {
  py::object process;
  py::object default_port;       // waited for when the process was not started here
  bool recorded_port = true;     // false: wait for default_port even for a process started here
  double budget = 60.0;
  double interval = 0.05;
  py::object port_in_use;
  py::object logger;             // .info(text)
  std::string kill_line;         // logged when terminate was not enough
};

// Ends the child (terminate, kill after 5 s), finishes its relays, logs what is left of its
// output (decoded with replacement) and waits until its own port (on its own host) is free.
NUVRA_API Task stop_child_server(ChildStop stop);

// Removes `path` without following links: a link or file is unlinked, a directory removed
// with everything in it; nothing there is no error.
NUVRA_API void remove_in_place(const std::string& path);

}  // namespace nuvra
