// The server utilities of one component kind: its servers as child processes, clients by
// address or path, a sample-and-step benchmark and its demo container, for developers and tests.
// Each kind's module defines its Kind and calls define(m, kind); this file is compiled once per
// module, so every look-up below reads that module's own names.
#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/childserver.h"
#include "runtime/listening.h"
#include "runtime/module.h"
#include "runtime/private_dirs.h"

namespace {

// Selects the demo routine: the build arguments, whether old containers are removed first, and how
// the start and the stop are checked.
enum class Demo {
  kWorldHost,  // stale removal, 20 probes, three build arguments
  kPlain,      // build, start, one probe under assertions
};

// A table of constants supplied by the including module. Its strings are borrowed pointers and
// define() keeps only the address of the table, so both must live as long as the module does.
struct Kind {
  const char* module;          // the module's import path
  const char* kind_dir;        // the kind's package directory under nuvra_core.networking
  long port;                   // default port of create_server and create_client, waited for by stop_sim
  const char* script;          // default server script, relative to the module's directory
  const char* client_sim_id;   // sim_id create_client gives the client
  bool simulator;              // worldhostkit and worldkit: env_init, --protocol and --env_init for the child
  bool package_pythonpath;     // the child's PYTHONPATH is led by the package root
  // Both in seconds: how long a start waits for the port when the caller gives no start_timeout,
  // and the pause between two probes.
  double start_budget, start_interval;
  bool notice_exit;            // an early exit of the child ends the start at once
  bool remote_url_routes;      // get_client and its routes take and pass remote_url
  Demo demo;
  const char* image;
  const char* dockerfile;      // relative to the module's directory
  const char* context;
  const char* build_arg;       // DIR_SIM value, or none
  const char* build_line;      // %s: the image name
  const char* start_line;
};

// The functions below read it without a null check, so define() has to assign it before it calls
// any of them.
const Kind* kind = nullptr;  // set once by define(): one per module

constexpr const char* kLoopback = "localhost";
constexpr long kDemoPort = 1337;

// Helpers are fetched as attributes of the imported module at call time, so replacing one on the
// module, as a test may do, changes what the functions here use.
py::module_ self() { return py::module_::import(kind->module); }
py::object logger() { return self().attr("logger"); }
py::object port_probe() { return self().attr("wirekit").attr("is_port_in_use"); }
py::module_ asyncio() { return py::module_::import("asyncio"); }
py::module_ os_path() { return py::module_::import("os.path"); }

// This module's own file: an extension module's __file__ is set only after its body has run.
std::string module_dir() {
  Dl_info info{};
  // dladdr finds the shared library that holds this function's own address, and dli_fname is its
  // path; a return of 0 means that no library matched.
  if (dladdr(reinterpret_cast<void*>(&module_dir), &info) == 0 || info.dli_fname == nullptr)
    nuvra::runtime_error(std::string("cannot find the file of ") + kind->module);
  return py::str(os_path().attr("dirname")(py::str(info.dli_fname)));
}

// A str argument that names something handed on (a host, a path): UTF-8 must carry it.
void name_arg(py::handle value, const char* argument) {
  nuvra::require_str(value, argument);
  nuvra::name_text(value, argument);
}

// join does not resolve "..": a module in /a/b with "../x.py" gives /a/b/../x.py. A caller that
// needs a tidy path has to normalise it, as package_environment does.
py::str beside(const char* relative) { return os_path().attr("join")(py::str(module_dir()), relative); }

// ---- server processes ----

// A copy of the caller's environment whose PYTHONPATH is led by the directory holding the package.
py::dict package_environment() {
  // dict() copies os.environ, so the edits below reach the child and leave this process's
  // environment alone.
  py::dict env = py::dict(nuvra::import("os", "environ"));
  // Three levels up from the module's directory: a module in /r/a/b/c gives /r.
  py::object root = os_path().attr("normpath")(os_path().attr("abspath")(beside("../../..")));
  // Joined as Python text: an inherited entry's surrogate escapes reach the child as they came.
  py::object current = env.attr("get")("PYTHONPATH", "");
  py::object lead = py::str(root);
  // With root /r and an inherited /x the child gets "/r:/x" on Linux. An unset or empty PYTHONPATH
  // gives "/r" alone, without a trailing separator that would add an empty entry.
  env["PYTHONPATH"] = nuvra::truth(current)
                          ? py::str(nuvra::import("os", "pathsep")).attr("join")(py::make_tuple(lead, current))
                          : lead;
  return env;
}

// Each server keeps its checkpoint files in a folder of its own, made here and named to it in
// NUVRA_CHECKPOINT_DIR: its stop removes that folder and nothing another run keeps, and the end of
// this process, a kill included, removes what is left.
nuvra::Task start_with_checkpoints(nuvra::ChildStart start, py::object folder) {
  // Carries the failure out of the catch block, so that the folder is removed first and the same
  // exception is then thrown on.
  std::optional<py::error_already_set> failure;
  py::object process;
  try {
    process = co_await nuvra::start_child_server(std::move(start));
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  if (failure) {
    // A failed start hands no process to the caller, so no stop_sim would come later to remove
    // this folder.
    nuvra::remove_in_place(nuvra::str_text(folder));
    throw *failure;
  }
  // stop_sim finds the folder under the process object. The dictionary holds its keys weakly, so
  // an entry goes away with its process and keeps no process object alive.
  self().attr("_checkpoint_dirs")[process] = folder;
  co_return process;
}

// `start_timeout` (None: the kind's budget, an early exit unnoticed) is how long a start waits for
// the child to listen while it lives.
nuvra::Task create_server(py::object protocol, py::object host, py::object port, py::object env_init,
                          py::object path_to_server, py::object start_timeout = py::none()) {
  // Without a start_timeout the kind's own budget holds, and the kind alone decides whether an
  // early exit is noticed.
  double budget = kind->start_budget;
  if (!start_timeout.is_none()) {
    budget = nuvra::real_number(start_timeout, "start_timeout");
    // Written as !(budget > 0) so that NaN is refused too: each comparison with NaN is false, and
    // budget <= 0 would let it through. Infinity fails the upper bound.
    if (!(budget > 0) || budget > 1e9)
      nuvra::value_error("start_timeout must be a number of seconds above 0 and at most 1e9, not " +
                         nuvra::str_text(py::repr(start_timeout)));
  }
  nuvra::ChildStart start;
  // Command line arguments must be text, so the port goes through str and env_init through repr:
  // the dict {'a': 1} reaches the script as the text "{'a': 1}".
  if (kind->simulator)
    start.args = py::list(py::make_tuple(path_to_server, "--host", host, "--port", py::str(port), "--protocol",
                                         protocol, "--env_init", py::repr(env_init)));
  else
    start.args = py::list(py::make_tuple(path_to_server, "--host", host, "--port", py::str(port)));
  // Either branch gives a fresh dict, so the variable set below is seen by this child and not by
  // this process or by another server.
  py::dict env = kind->package_pythonpath ? package_environment() : py::dict(nuvra::import("os", "environ"));
  // In the process's private folder: a kill of this process takes it along.
  py::object checkpoints = nuvra::import("tempfile", "mkdtemp")(py::arg("prefix") = "nuvra-checkpoints-",
                                                               py::arg("dir") = nuvra::process_folder("simulators"));
  // mkdtemp made a new folder with a unique name, so servers that start at the same time do not
  // share checkpoint files.
  env["NUVRA_CHECKPOINT_DIR"] = checkpoints;
  start.env = env;
  start.port = port;
  start.host = host;  // probed where the server listens: "[::1]" is not reached through "localhost"
  start.budget = budget;
  start.interval = kind->start_interval;
  // A caller who gives a bound also gets early exits reported, whatever the kind says.
  start.notice_exit = kind->notice_exit || !start_timeout.is_none();
  start.name = "the server " + nuvra::str_text(path_to_server);
  start.port_in_use = port_probe();
  start.relay = self().attr("loopkit").attr("create_stdout_and_stderr_tasks");
  // This function is no coroutine itself: the checks and the making of the folder run at the call,
  // while the child is launched inside the returned task.
  return start_with_checkpoints(std::move(start), checkpoints);
}

// Raises an exception object that already exists, such as one gather returned as a value; the same
// instance reaches the caller, not a new one.
[[noreturn]] void raise_again(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// gather with return_exceptions puts exceptions among the results; this tells them from processes.
// It covers BaseException as well, so cancellations are recognised.
bool is_error(py::handle result) { return PyExceptionInstance_Check(result.ptr()) != 0; }
// What `except Exception` would catch; an interrupt or a cancellation is not ordinary.
bool ordinary_error(py::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0; }

// Starts the servers together on ports counted up from the kind's own: a port of 1337 and a count
// of 3 give 1337, 1338 and 1339. A count of 0 or below starts nothing and returns two empty lists.
nuvra::Task create_servers(long count, py::object protocol, py::object env_init, py::object start_timeout) {
  py::module_ m = self();
  py::list calls, ports;
  for (long i = 0; i < count; ++i) {
    // The bound is passed only when given, so a create_server of the module's own signature still serves.
    py::dict options;
    if (!start_timeout.is_none()) options["start_timeout"] = start_timeout;
    // Only collected here: the starts run side by side once gather takes the list.
    calls.append(m.attr("create_server")(py::arg("protocol") = protocol, py::arg("port") = kind->port + i,
                                         py::arg("env_init") = env_init, **options));
    ports.append(kind->port + i);
  }
  // return_exceptions makes gather wait until each start has succeeded or failed, so no server is
  // still coming up when a failure is handled. Results keep the order of the calls and so match
  // ports index by index.
  py::list results = co_await asyncio().attr("gather")(*calls, py::arg("return_exceptions") = true);
  // The first failure is raised, unless an interrupt or a cancellation came with it: that one wins.
  py::object first_error = py::none();
  py::list started;
  for (py::handle r : results) {
    if (is_error(r)) {
      // With a ValueError followed by a CancelledError, the second replaces the first; after that
      // nothing replaces it. Of two ordinary errors the earlier one stays.
      if (first_error.is_none() || (ordinary_error(first_error) && !ordinary_error(r)))
        first_error = py::reinterpret_borrow<py::object>(r);
    } else {
      started.append(r);
    }
  }
  if (!first_error.is_none()) {
    // The caller gets no handle of the servers that did start: stop them first.
    py::list stops;
    // Goes through the module's stop_sim with its default cleanup, so the checkpoint folders of
    // these servers go as well.
    for (py::handle p : started) stops.append(m.attr("stop_sim")(p));
    // Failures are collected here too, so one server that resists stopping does not cut short the
    // wait for the others.
    py::list stopped = co_await asyncio().attr("gather")(*stops, py::arg("return_exceptions") = true);
    // An interrupt or cancellation that arrives during the stopping outranks an ordinary start
    // error. Ordinary stop errors are dropped, as the start error is what the caller needs to see.
    if (ordinary_error(first_error))
      for (py::handle r : stopped)
        if (is_error(r) && !ordinary_error(r)) raise_again(r);
    raise_again(first_error);
  }
  co_return py::make_tuple(results, ports);
}

// Ends the process first and deals with its checkpoint folder afterwards; if the stop raises, the
// folder and its entry stay as they are.
nuvra::Task stop_sim(py::object server_task, bool cleanup) {
  nuvra::ChildStop stop;
  stop.process = server_task;
  stop.default_port = py::int_(kind->port);
  stop.port_in_use = port_probe();
  stop.logger = logger();
  stop.kill_line = "Server did not terminate gracefully; killing it.";
  // Has to finish before the folder is touched, since a live server could still be writing
  // checkpoints there.
  co_await nuvra::stop_child_server(std::move(stop));
  // Only the folder create_server made for this server: a process started elsewhere has none.
  py::object folder = self().attr("_checkpoint_dirs").attr("pop")(server_task, py::none());
  // The entry has been taken out whatever cleanup says, so a second stop_sim for the same process
  // finds no folder. With cleanup false the files stay on disk, and a later stop_sim will not
  // remove them.
  if (cleanup && !folder.is_none()) {
    logger().attr("info")("Cleaning up the checkpoint files (path: '" + nuvra::str_text(folder) + "') for clean state");
    nuvra::remove_in_place(nuvra::str_text(folder));
  }
  co_return py::none();
}

nuvra::Task stop_servers(py::list server_tasks) {
  py::module_ m = self();
  py::list stops;
  // No cleanup argument is passed, so stop_sim's default applies.
  for (py::handle t : server_tasks) stops.append(m.attr("stop_sim")(t));
  // Without return_exceptions the first failing stop is raised to the caller at once, while gather
  // leaves the remaining stops running.
  co_await asyncio().attr("gather")(*stops);
  co_return py::none();
}

nuvra::Task start_example(const char* script, py::object protocol, py::object host, py::object port,
                          py::object env_init) {
  // Called by keyword through the module, env_init included, so it needs the simulator form of
  // create_server. The script is found from the module's directory, not from the caller's working
  // directory.
  py::object server = co_await self().attr("create_server")(
      py::arg("protocol") = protocol, py::arg("host") = host, py::arg("port") = port, py::arg("env_init") = env_init,
      py::arg("path_to_server") = beside(script));
  co_return server;
}

// ---- clients ----

py::object create_client(py::object protocol, py::object env_id, py::object host, py::object port,
                         py::object remote_url) {
  // "::1" and "[::1]" both give "[::1]:P", the form a channel and a URL can use.
  std::string address = nuvra::usable_host(nuvra::name_text(host, "host")) + ":" + nuvra::name_text(port, "port");
  if (protocol.equal(py::str("http"))) address = "http://" + address;
  py::object make = self().attr("client_make").attr("make");
  // A simulator client gets an empty env_init and stays uninitialised, so the caller runs init()
  // itself, as benchmark does. The other kinds take remote_url instead.
  if (kind->simulator)
    return make(py::arg("run_id") = "my-run-id", py::arg("sim_id") = kind->client_sim_id, py::arg("env_id") = env_id,
                py::arg("address") = address, py::arg("env_init") = py::dict(), py::arg("init_client") = false,
                py::arg("protocol") = protocol);
  return make(py::arg("run_id") = "my-run-id", py::arg("sim_id") = kind->client_sim_id, py::arg("env_id") = env_id,
              py::arg("address") = address, py::arg("remote_url") = remote_url, py::arg("protocol") = protocol);
}

// Nothing is awaited in here; it is a coroutine so that get_client can await the address route and
// the path route in the same way.
nuvra::Task get_client_by_address(py::object address, py::object protocol, py::object remote_url) {
  py::object make = self().attr("client_make").attr("make");
  if (kind->remote_url_routes)
    co_return make(py::arg("run_id") = "sim-validation-run-id", py::arg("sim_id") = "sim-validation-sim-id",
                   py::arg("env_id") = "sim-validation-env-id", py::arg("address") = address,
                   py::arg("remote_url") = remote_url, py::arg("protocol") = protocol);
  co_return make(py::arg("run_id") = "sim-validation-run-id", py::arg("sim_id") = "sim-validation-sim-id",
                 py::arg("env_id") = "sim-validation-env-id", py::arg("address") = address,
                 py::arg("env_init") = py::dict(), py::arg("protocol") = protocol);
}

// The keywords a route hands on: protocol, and remote_url where the kind takes it.
py::dict route_keywords(py::object protocol, py::object remote_url) {
  py::dict keywords;
  keywords["protocol"] = protocol;
  // The routes of the other kinds are defined without this parameter, so handing it to them would
  // be refused as an unexpected keyword.
  if (kind->remote_url_routes) keywords["remote_url"] = remote_url;
  return keywords;
}

// Stops the in-process server of a path-route client: awaited by the client's disconnect,
// else when the client is dropped or the process exits (terminate needs a running loop).
void stop_when_dropped(py::handle server) {
  try {
    // _get_running_loop gives None when no loop runs, where get_running_loop would raise.
    if (nuvra::import("asyncio", "_get_running_loop")().is_none()) return;
    server.attr("terminate")();
  } catch (py::error_already_set& e) {
    // A finalizer has no caller that could handle an ordinary failure, so such a failure ends
    // here.
    nuvra::rethrow_unless_ordinary(e);
  }
}

// `disconnect` is the client's own bound method, fetched before the attribute was replaced, so
// awaiting it does not lead back here. The server goes down after the client has let go of it, and
// the client's result is passed on.
nuvra::Task disconnect_and_stop(py::object disconnect, py::object server) {
  py::object result = co_await disconnect();
  co_await server.attr("stop")();
  co_return result;
}

// Gives the client charge of the server in two ways: a finalizer for a client that is simply
// dropped, and a wrapped disconnect for one that is closed properly.
void tie_server_to_client(py::module_ m, py::object client, py::object server) {
  if (server.is_none()) return;
  // finalize refers to the client weakly and to the server strongly. The callback gets the server
  // alone, because an argument that led to the client would keep it from ever being collected.
  nuvra::import("weakref", "finalize")(client, m.attr("_stop_when_dropped"), server);
  try {
    // benchmark looks for this attribute to tell whether the client brought a server of its own.
    client.attr("_in_process_server") = server;
  } catch (py::error_already_set& e) {
    // A client class that accepts no new attributes is tolerated; the finalizer above still covers
    // it.
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  try {
    py::object disconnect = client.attr("disconnect");
    // Set on the instance, so other clients of the class keep their plain disconnect. The partial
    // carries the original method and the server into _disconnect_and_stop.
    client.attr("disconnect") = nuvra::import("functools", "partial")(m.attr("_disconnect_and_stop"), disconnect, server);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
}

// Serves the script inside this process, makes a client for the port it was given and ties the two
// together, so the caller has only the client to look after.
nuvra::Task get_client_by_path(py::object path, py::object protocol, py::object remote_url) {
  py::module_ m = self();
  py::object absolute = os_path().attr("normpath")(os_path().attr("abspath")(path));
  // Checked before a port is picked or a server made, so a mistyped path leaves nothing to undo.
  if (!nuvra::truth(os_path().attr("exists")(absolute)))
    nuvra::plain_error("Path '" + nuvra::str_text(absolute) + "' does not exist");
  py::object port = m.attr("wirekit").attr("get_free_port")();
  py::object server = co_await m.attr("make_in_process")(absolute, kLoopback, port, py::dict(),
                                                         py::arg("protocol") = protocol);
  py::object client;
  // From here on a server may be running that nobody else knows of, so a failure to make the
  // client has to end it.
  try {
    client = co_await m.attr("_get_client_by_address")(std::string(kLoopback) + ":" + nuvra::str_text(port),
                                                        **route_keywords(protocol, remote_url));
  } catch (...) {
    nuvra::park_if_thread_exit();
    // terminate() is a plain call; an awaited stop() is not possible here, because C++ forbids
    // co_await inside a catch block.
    if (!server.is_none()) server.attr("terminate")();
    throw;
  }
  // Reached only with a client in hand; until then the catch block above was what ended the
  // server.
  tie_server_to_client(m, client, server);
  co_return client;
}

nuvra::Task get_client(py::object sim, py::object protocol, py::object remote_url) {
  py::module_ m = self();
  // A ready client comes back as it is, and protocol and remote_url have no effect on it.
  if (py::isinstance(sim, m.attr("Client"))) co_return sim;
  // PySequence_Contains answers 1, 0 or, with a Python error set, -1, as for an object that cannot
  // be searched. "localhost:1337" goes the address route and "sim/server.py" the path route; a
  // path with a colon in it counts as an address.
  const int colon = PySequence_Contains(sim.ptr(), py::str(":").ptr());
  if (colon < 0) throw py::error_already_set();
  const bool is_address = colon == 1;
  if (is_address) co_return co_await m.attr("_get_client_by_address")(sim, **route_keywords(protocol, remote_url));
  co_return co_await m.attr("_get_client_by_path")(sim, **route_keywords(protocol, remote_url));
}

// Resolves sim to a client, prepares it, then runs the exchanges one after another, so the rate
// includes the full round trip of both calls.
nuvra::Task benchmark(py::object sim, py::object protocol, long samples) {
  py::module_ m = self();
  py::object client = co_await m.attr("get_client")(sim, py::arg("protocol") = protocol);
  // The remote agent's protocol has no sample-and-step exchange: say so before connecting anything.
  if (!nuvra::has_attr(client, "action_space_sample") || !nuvra::has_attr(client, "step")) {
    // Ends a server this call may have started before the error is raised; a client the caller
    // passed in is left connected.
    if (!py::isinstance(sim, m.attr("Client")) && nuvra::has_attr(client, "_in_process_server"))
      co_await client.attr("disconnect")();
    PyErr_SetString(PyExc_NotImplementedError,
                    (nuvra::str_text(py::type::of(client).attr("__qualname__")) +
                     " offers no action_space_sample/step exchange, so there is nothing to benchmark")
                        .c_str());
    throw py::error_already_set();
  }
  // init, make and reset run before the clock is read, so the set-up time does not lower the rate.
  co_await client.attr("init")();
  co_await client.attr("make")();
  co_await client.attr("reset")();
  // A monotonic clock cannot jump when the system time is adjusted, so the elapsed time never
  // comes out negative.
  py::object clock = nuvra::import("time", "monotonic");
  py::object round = py::module_::import("builtins").attr("round");
  double start = nuvra::float_argument(clock(), "clock");
  for (long n = 1; n <= samples; ++n) {
    py::object sample = co_await client.attr("action_space_sample")();
    // The sample is a sequence; its item 0 is what step receives.
    co_await client.attr("step")(sample[py::int_(0)]);
    if (n % 100 == 0) {
      // Measured from the start of the run, not from the last log line: at n = 200 after 1.6 s the
      // line shows 125.0 samples/s, the average so far.
      double elapsed = nuvra::float_argument(clock(), "clock") - start;
      py::object rate = round(py::float_(elapsed > 0 ? n / elapsed : 0.0), 3);
      logger().attr("info")("Benchmarking the sim: " + std::to_string(n) + "/" + std::to_string(samples) + " @ " +
                            std::string(py::repr(rate)) + " samples/s");
    }
  }
  // Read before the disconnect below, so the time a server takes to shut down is not counted.
  double elapsed = nuvra::float_argument(clock(), "clock") - start;
  // A server this call started from a path has no other user: disconnecting stops it now, while
  // the loop still runs, rather than whenever the client is collected.
  if (!py::isinstance(sim, m.attr("Client")) && nuvra::has_attr(client, "_in_process_server"))
    co_await client.attr("disconnect")();
  // With samples at 0 or below the loop does not run and the result is 0.0; the second test avoids
  // a division by zero when the clock has not moved.
  co_return py::float_(samples > 0 && elapsed > 0 ? samples / elapsed : 0.0);
}

// ---- demo container ----

std::string short_id(py::handle container) { return nuvra::str_text(container.attr("id")).substr(0, 12); }

void sleep(double seconds) { py::module_::import("time").attr("sleep")(seconds); }  // releases the GIL

// Follows Python's own assert statement: false when the interpreter runs with -O, as bind_names
// recorded it.
bool assertions() { return nuvra::truth(self().attr("_assertions")); }

// Raises a bare AssertionError without a message, as an assert without text does.
[[noreturn]] void assertion_failed() {
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

// Logs the build line, gathers the build arguments of the kind and hands the work to docker_util.
// Dockerfile and context are resolved from the module's directory.
py::object build_demo_container() {
  py::module_ m = self();
  std::string line = kind->build_line;
  // Only the first %s is filled in; a line without one is logged as it stands.
  if (size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, kind->image);
  logger().attr("info")(line);
  py::dict args;
  if (kind->demo == Demo::kWorldHost) {
    args["DIR_SIM"] = "nuvra_core/nuvra_core/examples/sim-cicd/module";
    args["DIR_DOCKER"] = "nuvra_core/nuvra_core/examples/sim-cicd/docker";
    args["MAIN_PY"] = "nuvra_core/nuvra_core/examples/sim-cicd/main.py";
  } else if (kind->build_arg != nullptr) {
    // A kind without a build_arg leaves args empty, which selects the shorter call below.
    args["DIR_SIM"] = kind->build_arg;
  }
  py::object build = m.attr("docker_util").attr("build_image");
  // Without arguments the keyword is left out altogether, so build_image falls back on its own
  // default.
  if (py::len(args) > 0)
    build(kind->image, beside(kind->dockerfile), py::arg("context_path") = beside(kind->context),
          py::arg("build_args") = args);
  else
    build(kind->image, beside(kind->dockerfile), py::arg("context_path") = beside(kind->context));
  return py::str(kind->image);
}

// Best effort: trouble with Docker here is logged and the start goes on, while failures that are
// not ordinary still pass through.
void remove_stale(py::module_ m, py::object image) {
  try {
    py::dict filters;
    // Docker's ancestor filter matches containers made from this image and from images built on
    // top of it; all=true below adds the stopped ones.
    filters["ancestor"] = image;
    py::object containers = m.attr("docker_util").attr("get_client")().attr("containers").attr("list")(
        py::arg("all") = true, py::arg("filters") = filters);
    for (py::handle c : containers) {
      // Guarded one by one, so a container that cannot be removed does not keep the rest from
      // being tried.
      try {
        logger().attr("info")("Removing stale sim container before startup: %s (%s)", c.attr("name"), short_id(c));
        c.attr("remove")(py::arg("force") = true);
      } catch (py::error_already_set& e) {
        nuvra::rethrow_unless_ordinary(e);
        logger().attr("warning")("Failed removing stale sim container %s: %s", short_id(c), e.value());
      }
    }
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    logger().attr("warning")("Failed stale container cleanup: %s", e.value());
  }
}

// Anything may listen on 1337: the container must be running too.
bool demo_serving(py::module_ m, py::object container_id) {
  // The port is probed first, and Docker is asked about the container only when something answers
  // there.
  return nuvra::truth(m.attr("wirekit").attr("is_port_in_use")(kDemoPort)) &&
         nuvra::truth(m.attr("docker_util").attr("is_container_running")(container_id));
}

// Returns the container's id, which stop_demo_container takes. It blocks the calling thread while
// building and probing.
py::object start_demo_container() {
  py::module_ m = self();
  py::object image = m.attr("build_demo_container")();
  // Has to come before the start: an old container that still holds port 1337 would keep the new
  // one from binding it.
  if (kind->demo == Demo::kWorldHost) remove_stale(m, image);
  logger().attr("info")(kind->start_line);
  py::dict ports;
  // Container port and host port are the same number.
  ports[py::int_(kDemoPort)] = kDemoPort;
  py::object docker = m.attr("docker_util");
  py::object container_id = docker.attr("start_container")(image, py::arg("ports") = ports);
  if (kind->demo == Demo::kPlain) {
    // One probe straight after the start, without a wait. With assertions off nothing is probed
    // and the id is returned unchecked.
    if (assertions() && !demo_serving(m, container_id)) assertion_failed();
    return container_id;
  }
  // Twenty probes with half a second after each allow about 10 seconds, plus the time the probes
  // themselves take.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (demo_serving(m, container_id)) return container_id;
    sleep(0.5);
  }
  // The caller gets no id from a failed start, so the container is stopped here. An ordinary
  // failure to stop it is only logged, so that the timeout below is the error the caller sees.
  try {
    docker.attr("stop")(container_id);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    logger().attr("warning")("Failed stopping demo container after startup timeout (%s): %s", container_id,
                             e.value());
  }
  // Raised explicitly, so unlike the check of the plain kind it also fires under -O.
  nuvra::raise(PyExc_AssertionError, "Sim demo container failed to bind port 1337 within timeout");
}

void stop_demo_container(py::object container_id) {
  nuvra::require_type(container_id, &PyUnicode_Type, "container_id");
  py::module_ m = self();
  py::object docker = m.attr("docker_util");
  docker.attr("stop")(container_id);
  // Leaves as soon as the container is down. After five checks a second apart it goes on without
  // an error, even if the container still runs.
  for (int check = 0; check < 5; ++check) {
    if (!nuvra::truth(docker.attr("is_container_running")(container_id))) break;
    sleep(1.0);
  }
  sleep(2.0);
  // Only the plain kind checks that the port has come free, and only with assertions on.
  if (kind->demo == Demo::kPlain && assertions() && nuvra::truth(m.attr("wirekit").attr("is_port_in_use")(kDemoPort)))
    assertion_failed();
}

// Puts on the module the names that the functions above look up through self(). Order matters
// where one name is read back for another: client_make before Client, get_logger before logger.
void bind_names(py::module_& m) {
  std::string dir = std::string("nuvra_core.networking.") + kind->kind_dir;
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("os") = py::module_::import("os");
  m.attr("time") = py::module_::import("time");
  m.attr("Process") = nuvra::import("asyncio.subprocess", "Process");
  for (const char* name : {"List", "Tuple", "Union"}) m.attr(name) = nuvra::import("typing", name);
  if (kind->remote_url_routes) m.attr("Dict") = nuvra::import("typing", "Dict");
  m.attr("docker_util") = py::module_::import("nuvra_core.utils.docker");
  // The remote agent's module binds its client module first.
  bool client_first = std::string(kind->kind_dir) == "remote_agent";
  // The client import sits on both sides of the wirekit import, and client_first makes sure that
  // exactly one of the two runs.
  if (client_first) m.attr("client_make") = py::module_::import((dir + ".client").c_str());
  m.attr("wirekit") = py::module_::import("nuvra_core.networking.wirekit");
  if (!client_first) m.attr("client_make") = py::module_::import((dir + ".client").c_str());
  // get_client and benchmark test against this class to recognise a ready client.
  m.attr("Client") = m.attr("client_make").attr("Client");
  m.attr("make_in_process") = nuvra::import((dir + ".server").c_str(), "make_in_process");
  m.attr("ServerNuvra") = nuvra::import((dir + ".hostnative").c_str(), "ServerNuvra");
  m.attr("loopkit") = py::module_::import("nuvra_core.utils.loopkit");
  m.attr("get_logger") = nuvra::import("nuvra_core.utils.logger", "get_logger");
  m.attr("logger") = m.attr("get_logger")(kind->module);
  // Read once: the demo functions probe the port only with assertions on.
  m.attr("_assertions") =
      py::bool_(nuvra::int_argument<int>(nuvra::import("sys", "flags").attr("optimize"), "optimize") == 0);
  // The checkpoint folder of each server create_server started, removed by its stop_sim.
  m.attr("_checkpoint_dirs") = nuvra::import("weakref", "WeakKeyDictionary")();
}

// None (or nothing) is an empty env_init, made per call so no call sees another's.
py::object env_init_argument(py::object env_init) {
  // Anything but None or a dict is refused. A dict the caller gives is passed on as the same
  // object, not as a copy.
  nuvra::require_type_or_none(env_init, &PyDict_Type, "env_init");
  return env_init.is_none() ? py::object(py::dict()) : env_init;
}

void define_simulator_servers(py::module_& m, const std::string& script) {
  // The "*" makes start_timeout keyword-only, so it cannot be mistaken for a further positional
  // argument.
  nuvra::def(m, "create_servers", {"count", "protocol='grpc'", "env_init=None", "*", "start_timeout=None"},
             [](py::object count, py::object protocol, py::object env_init, py::object start_timeout) {
               return create_servers(nuvra::whole_number(count, "count"), protocol, env_init_argument(env_init),
                                     start_timeout);
             },
             "Starts count simulator servers together on ports 1337, 1338, ...; returns (processes, ports). "
             "start_timeout is each create_server's. When one start fails, the servers that did start are stopped "
             "and its error is raised.");
  nuvra::def(m, "create_server",
             {"protocol='grpc'", "host='0.0.0.0'", "port=1337", "env_init=None", "path_to_server=" + script, "*",
              "start_timeout=None"},
             [](py::object protocol, py::object host, py::object port, py::object env_init, py::object path,
                py::object start_timeout) {
               return create_server(protocol, host, port, env_init_argument(env_init), path, start_timeout);
             },
             "Starts the server script on the running interpreter as a child process with its output relayed to "
             "the log; returns the process once the port accepts connections, probed every 0.05 s for 5.0 s "
             "(a NuvraTimeoutError naming the server, its address and the bound), or, with start_timeout, for "
             "that many seconds while the child lives (an early exit raises at once). A start that gives up "
             "stops the child before raising.");
}

void define_remote_server(py::module_& m, const std::string& script) {
  nuvra::def(m, "create_server",
             {"protocol='grpc'", "host='0.0.0.0'", "port=" + std::to_string(kind->port), "path_to_server=" + script},
             [](py::object protocol, py::object host, py::object port, py::object path) {
               nuvra::require_str(protocol, "protocol");
               name_arg(host, "host");
               // The port becomes a Python int here. The None stands for env_init, which
               // create_server reads only for simulator kinds, and start_timeout keeps its
               // default, so the kind's budget applies.
               return create_server(protocol, host, py::int_(nuvra::whole_number(port, "port")), py::none(), path);
             },
             "Starts the server script on the running interpreter as a child process with its output relayed to "
             "the log; returns the process once the port accepts connections. A start that gives up stops the "
             "child before raising.");
}

void define_examples(py::module_& m) {
  struct Example {
    const char* name;
    const char* script;
    // Whether protocol, host and port are checked before the start; the examples without it hand
    // them on as they came.
    bool checked;
    const char* doc;
  };
  for (const Example& e : {
           Example{"create_server_coordinated_agent_set", "../../examples/demo_coordinated_set/sim/server.py", false,
                   "Starts the coordinated agent set demo simulator."},
           Example{"create_server_coordinated_brainswarm",
                   "../../examples/demo_coordinated_population/sim/server.py", false,
                   "Starts the coordinated population demo simulator."},
           Example{"create_server_cstr", "../../examples/cstr/sim/server.py", true,
                   "Start CSTR sim server for integration tests."},
       }) {
    // Copied out of the loop entry because the lambda outlives it: the Example objects end with
    // the loop, while the script text is a literal that lasts for the whole program.
    const char* script = e.script;
    bool checked = e.checked;
    nuvra::def(m, e.name, {"protocol='grpc'", "host='0.0.0.0'", "port=1337", "env_init=None"},
               [script, checked](py::object protocol, py::object host, py::object port, py::object env_init) {
                 if (checked) {
                   nuvra::require_str(protocol, "protocol");
                   name_arg(host, "host");
                   port = py::int_(nuvra::whole_number(port, "port"));
                 }
                 return start_example(script, protocol, host, port, env_init_argument(env_init));
               },
               e.doc);
  }
}

// Registers the same Python names for each kind but with different signatures: remote_url appears
// only where the kind takes it, and the shared C++ functions get None in its place elsewhere.
void define_clients(py::module_& m) {
  const std::string port = std::to_string(kind->port);
  if (kind->simulator)
    nuvra::def(m, "create_client", {"protocol='grpc'", "env_id='my-env-id'", "host='localhost'", "port=" + port},
               [](py::object protocol, py::object env_id, py::object host, py::object port) {
                 return create_client(protocol, env_id, host, port, py::none());
               },
               "An uninitialised simulator client for host:port (\"http://\" in front for http).");
  else
    nuvra::def(m, "create_client",
               {"protocol='grpc'", "env_id='my-env-id'", "host='localhost'", "port=" + port, "remote_url=None"},
               [](py::object protocol, py::object env_id, py::object host, py::object port, py::object remote_url) {
                 nuvra::require_str_or_none(remote_url, "remote_url");
                 return create_client(protocol, env_id, host, port, remote_url);
               },
               "A client for host:port (\"http://\" in front for http), handed remote_url.");
  if (kind->remote_url_routes) {
    nuvra::def(m, "get_client", {"sim", "protocol='grpc'", "remote_url=None"},
               [](py::object sim, py::object protocol, py::object remote_url) {
                 nuvra::require_str(protocol, "protocol");
                 nuvra::require_str_or_none(remote_url, "remote_url");
                 return get_client(sim, protocol, remote_url);
               },
               "The client itself, a client for an address (text with a colon), or one for a server script path.");
    nuvra::def(m, "_get_client_by_path", {"path", "protocol='grpc'", "remote_url=None"},
               [](py::object path, py::object protocol, py::object remote_url) {
                 name_arg(path, "path");
                 nuvra::require_str(protocol, "protocol");
                 nuvra::require_str_or_none(remote_url, "remote_url");
                 return get_client_by_path(path, protocol, remote_url);
               },
               "Serves the script in this process on a free port and returns a client to it; the server stops "
               "when the client disconnects or is dropped.");
    nuvra::def(m, "_get_client_by_address", {"address", "protocol='grpc'", "remote_url=None"},
               [](py::object address, py::object protocol, py::object remote_url) {
                 name_arg(address, "address");
                 nuvra::require_str(protocol, "protocol");
                 nuvra::require_str_or_none(remote_url, "remote_url");
                 return get_client_by_address(address, protocol, remote_url);
               },
               "A client for a server already running at address.");
  } else {
    nuvra::def(m, "get_client", {"sim", "protocol='grpc'"},
               [](py::object sim, py::object protocol) {
                 nuvra::require_str(protocol, "protocol");
                 // The None goes no further: route_keywords leaves remote_url out for this kind.
                 return get_client(sim, protocol, py::none());
               },
               "The client itself, a client for an address (text with a colon), or one for a server script path.");
    nuvra::def(m, "_get_client_by_path", {"path", "protocol='grpc'"},
               [](py::object path, py::object protocol) {
                 name_arg(path, "path");
                 nuvra::require_str(protocol, "protocol");
                 return get_client_by_path(path, protocol, py::none());
               },
               "Serves the script in this process on a free port and returns a client to it; the server stops "
               "when the client disconnects or is dropped.");
    nuvra::def(m, "_get_client_by_address", {"address", "protocol='grpc'"},
               [](py::object address, py::object protocol) {
                 name_arg(address, "address");
                 nuvra::require_str(protocol, "protocol");
                 return get_client_by_address(address, protocol, py::none());
               },
               "A client for a server already running at address.");
  }
  // These two are registered as Python functions because weakref.finalize and functools.partial
  // need Python callables; tie_server_to_client looks them up by these names.
  nuvra::def(m, "_stop_when_dropped", {"server"}, [](py::object s) { stop_when_dropped(s); },
             "Terminates an in-process server when a loop still runs.");
  nuvra::def(m, "_disconnect_and_stop", {"disconnect", "server"}, disconnect_and_stop,
             "Disconnects a path-route client, then stops its in-process server.");
  nuvra::def(m, "benchmark", {"sim", "protocol='grpc'", "samples=1000"},
             [](py::object sim, py::object protocol, py::object samples) {
               nuvra::require_str(protocol, "protocol");
               return benchmark(sim, protocol, nuvra::whole_number(samples, "samples"));
             },
             "Runs samples sample-and-step exchanges; returns exchanges per second.");
}

// The single entry point for a kind's module, run from its module body. Attributes are bound first
// and the functions defined after them.
void define(py::module_& m, const Kind* k, const char* doc) {
  // Must come first, as the calls below read the kind. The pointer is kept, so *k has to outlive
  // this call.
  kind = k;
  m.doc() = doc;
  bind_names(m);
  // repr gives a quoted and escaped Python literal, the form in which defaults are written in the
  // signature strings, so a quote or backslash in the path does no harm.
  const std::string script = py::repr(beside(kind->script));
  if (kind->simulator)
    define_simulator_servers(m, script);
  else
    define_remote_server(m, script);
  nuvra::def(m, "stop_sim", {"server_task", "cleanup=True"},
             [](py::object task, py::object cleanup) { return stop_sim(task, nuvra::truth(cleanup)); },
             "Ends the server (terminate, kill after 5 s), logs what is left of its output, waits until its port "
             "is free and, with cleanup, removes the checkpoint folder create_server made for it.");
  nuvra::def(m, "stop_servers", {"server_tasks"},
             [](py::object tasks) {
               // The borrow on the next line converts nothing, so the list type has to be
               // established here.
               nuvra::require_list(tasks, "server_tasks");
               return stop_servers(py::reinterpret_borrow<py::list>(tasks));
             },
             "Stops every server of the list together.");
  // The examples pass env_init to create_server, so a kind that uses this demo also has to be a
  // simulator.
  if (kind->demo == Demo::kWorldHost) define_examples(m);
  define_clients(m);
  nuvra::def(m, "build_demo_container", {}, build_demo_container, "Builds the demo image and returns its name.");
  nuvra::def(m, "start_demo_container", {}, start_demo_container,
             "Builds the demo image, starts one container of it on port 1337 and returns its id.");
  nuvra::def(m, "stop_demo_container", {"container_id"}, stop_demo_container,
             "Stops the demo container and waits a little for it to go down.");
}

}  // namespace
