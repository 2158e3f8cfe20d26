// Component services whose every operation carries values only: each request holds one
// DataType field per argument (fields 1, 2, ... in argument order) and each reply at most one
// DataType in field 1. Over gRPC each operation is one unary call of the service; over HTTP
// it is the hook-call form of serving.h. Also the client channel set-up all component
// clients share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/coroutine.h"
#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

struct HookCall {
  const char* method;                // the client's operation and the implementation's coroutine
  const char* rpc;                   // the gRPC method of the service
  std::vector<const char*> params;   // the arguments, in request field order
  bool has_result;                   // the reply carries the result in field 1
};

struct HookService {
  const char* service;  // full gRPC service name, "brevantic.v1.RemotePerceptor"
  const char* kind;     // for messages: "remote-perceptor"
  std::vector<HookCall> calls;
  const HookCall* find(std::string_view method) const;
};

// ---- clients: `_transport` (None until opened), `protocol` and `address` attributes

// Refuses a protocol other than "grpc" and "http" with a ValueError.
NUVRA_API void check_protocol(py::handle protocol);
NUVRA_API bool loop_running();
// Opens the client's channel (grpc) or session (http) unless it is open; needs a running loop.
NUVRA_API void open_client_transport(py::handle client);
// A RuntimeError naming `kind` when the client was not initialised.
NUVRA_API void require_client_open(py::handle client, const char* kind);
// How long init() waits for a channel unless its caller says otherwise, in seconds.
inline constexpr double kConnectTimeout = 30.0;
// init(timeout): opens the transport and, over gRPC, waits until the channel is ready: at most
// `timeout` seconds (the kit's TimeoutError), and no longer once the channel reports a failed
// connection (the kit's ConnectionError); both name the redacted address. The transport is
// closed again when the wait fails.
NUVRA_API Task client_ready(py::object client, double timeout);
// disconnect(): closes the transport; the client can be initialised again.
NUVRA_API Task close_client_transport(py::object client);
// The attributes every remote-kind client starts with (None remote_url reads as "", None
// env_init as {}), after the protocol check.
NUVRA_API void init_component_client(py::object self, py::object run_id, py::object sim_id, py::object env_id,
                                     py::object address, py::object remote_url, py::object version,
                                     py::object env_init, py::object protocol);
// One operation of `service` called with `args`; co_returns its result (None without one).
NUVRA_API Task hook_client_call(py::object client, const HookService* service, const HookCall* call, py::tuple args);

// ---- servers

// Serves `impl` (its coroutines named as the calls' methods) at host:port on the running loop;
// co_returns (server, bound port). A failing operation answers with the error record and the
// server goes on.
NUVRA_API Task start_hook_server(py::object impl, const HookService* service, std::string protocol, std::string host,
                                 long port);
NUVRA_API Task stop_hook_server(py::object server, std::string protocol);
// terminate(): stops a component server from synchronous code, as a task on its loop (once).
NUVRA_API py::object terminate_server(py::object server);

// Default bodies of the optional operations of a ServerNuvra interface: nothing, or the bare
// NotImplementedError of an operation the implementation did not offer.
inline Task hook_does_nothing(py::object) { co_return py::none(); }
inline Task hook_does_nothing_with(py::object, py::object) { co_return py::none(); }
inline Task hook_does_nothing_with_two(py::object, py::object, py::object) { co_return py::none(); }
inline Task hook_not_offered(py::object) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
  co_return py::none();
}
inline Task hook_not_offered_with(py::object, py::object) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
  co_return py::none();
}

// ---- whole modules

// A client module: `Client(run_id, sim_id, env_id, address, remote_url='', version=None,
// env_init=None, protocol='grpc')` with init() (which also sends make() when remote_url is
// set), make() (the "make" call, its arguments read from the client's attributes of the same
// names), one coroutine per other call, and disconnect(); and the factory `make(...)`.
struct HookClientSpec {
  const HookService* service;
  const char* module;  // the client module's import path
  const char* doc;     // of Client
};
NUVRA_API void define_hook_client(py::module_& m, const HookClientSpec* spec);

// A server module: class `server_class(impl, host, port, protocol='grpc')` (start, stop,
// terminate), `make_in_process(path, host, port, config, protocol='grpc')` serving the one
// `interface` subclass defined at path, and `serve(impl, host, port, protocol='grpc')` for
// scripts (until SIGTERM or SIGINT).
struct HookServerSpec {
  const HookService* service;
  const char* module;            // the server module's import path
  const char* server_class;      // "PerceptorServer"
  const char* interface_module;  // where ServerNuvra lives
};
NUVRA_API void define_hook_server(py::module_& m, const HookServerSpec* spec);

}  // namespace nuvra
