// nuvra_core.networking.remote_agent.server: the gRPC and HTTP servers of the remote-agent protocol,
// and the factory that builds one around the implementation found at a path.
#include <optional>
#include <string>
#include <vector>

#include "runtime/bounded_stop.h"
#include "runtime/restarts.h"
#include "runtime/module.h"
#include "runtime/hookservice.h"
#include "runtime/listening.h"
#include "runtime/serving.h"
#include "runtime/text.h"

namespace {

// Exposes the request methods of ServerBase over gRPC and over HTTP. One table ties each gRPC name
// to its Python method and message types, and both transports use it. A gRPC call goes straight to
// the method, while an HTTP call first has its JSON parameters built into the same request message
// and its response reduced to one value. Both server kinds share the _server and port attributes,
// which start sets and stop relies on. The factories at the end choose the class from the protocol
// name.
struct Rpc {
  const char* rpc;       // gRPC method name
  const char* method;    // request method of ServerBase
  const char* request;   // request message
  const char* response;  // response message
};

// The entries must agree with the routes of ServerBase. server_class looks each method up there,
// so an entry without a route makes the import of this module fail, while a route without an entry
// stays abstract and the servers cannot be instantiated. Handlers keep pointers to the entries, so
// the table must stay fixed.
const std::vector<Rpc>& rpcs() {
  static const std::vector<Rpc> table = {
      {"Make", "make", "RemoteAgentMakeRequest", "RemoteAgentMakeResponse"},
      {"Reset", "reset", "RemoteAgentResetRequest", "RemoteAgentResetResponse"},
      {"Close", "close", "RemoteAgentCloseRequest", "RemoteAgentCloseResponse"},
      {"ComputeReward", "compute_reward", "ComputeRewardRequest", "ComputeRewardResponse"},
      {"ComputeActionMask", "compute_action_mask", "ComputeActionMaskRequest", "ComputeActionMaskResponse"},
      {"ComputeSuccessCriteria", "compute_success_criteria", "ComputeSuccessCriteriaRequest",
       "ComputeSuccessCriteriaResponse"},
      {"ComputeTermination", "compute_termination", "ComputeTerminationRequest", "ComputeTerminationResponse"},
      {"TransformSensors", "transform_sensors", "TransformSensorRequest", "TransformSensorResponse"},
      {"TransformAction", "transform_action", "TransformActionRequest", "TransformActionResponse"},
      {"FilteredSensorSpace", "filtered_sensor_space", "FilteredSensorSpaceRequest", "FilteredSensorSpaceResponse"},
      {"GetCustomActionSpace", "get_custom_action_space", "GetCustomActionSpaceRequest",
       "GetCustomActionSpaceResponse"},
  };
  return table;
}

// Matches the Python method name exactly, not the gRPC one: "compute_reward" is found,
// "ComputeReward" gives null. The caller has to handle null.
const Rpc* find_rpc(const std::string& method) {
  for (const Rpc& r : rpcs())
    if (method == r.method) return &r;
  return nullptr;
}

py::object proto() { return nuvra::wire_messages(); }

// One gRPC call: a failure ends the call with the error record, never the server.
nuvra::Task serve_grpc(py::object self, const Rpc* rpc, py::object request, py::object context) {
  // make is exempt from the restart check because it is the call that sets the agent up in this
  // process.
  const bool making = std::string(rpc->method) == "make";
  // A call relying on a make this process never saw (it restarted since) is refused.
  if (!making && nuvra::grpc_made_elsewhere(self, context)) {
    co_await nuvra::grpc_refuse_restarted(self, context);
    co_return py::none();
  }
  // Created after the restart check, so a refused call is not registered. It lives until the
  // coroutine ends, which includes the await of abort_call.
  nuvra::CallInFlight call(self, rpc->method);
  // The exception is carried out of the handler in this variable because C++ does not allow
  // co_await inside a catch block.
  py::object failure;
  try {
    py::object reply = co_await self.attr(rpc->method)(request);
    // Reached only when make succeeded, so the client is not told of an instance that failed to
    // set up.
    if (making) nuvra::grpc_tell_instance(self, context);
    co_return reply;
  } catch (py::error_already_set& e) {
    // Whatever this rethrows leaves the coroutine at once and is not turned into an error record.
    nuvra::rethrow_unless_ordinary(e);
    failure = e.value();
  }
  co_await nuvra::abort_call(context, failure);
  co_return py::none();
}

// Calls are accepted again before the port is bound, so the first request cannot arrive ahead of
// that, even when the server was stopped before.
nuvra::Task start_grpc_server(py::object self) {
  nuvra::accept_calls(self);
  py::dict handlers;
  py::object messages = proto();
  for (const Rpc& r : rpcs()) {
    // A pointer into the static table, which the handler can hold after the loop and this
    // coroutine have ended.
    const Rpc* rpc = &r;
    py::object behaviour = nuvra::function(
        nuvra::FunctionSpec{.name = r.method, .module = py::module_::import(
                                                  "nuvra_core.networking.remote_agent.server"),
                            .params = {"request", "context"}},
        [self, rpc](py::object request, py::object context) { return serve_grpc(self, rpc, request, context); });
    // The dictionary is keyed by the gRPC name, whereas the function behind it carries the Python
    // method name.
    handlers[r.rpc] = nuvra::grpc_method(behaviour, messages.attr(r.request), messages.attr(r.response));
  }
  py::tuple started = co_await nuvra::start_grpc("brevantic.v1.RemoteAgent", handlers,
                                                 py::str(self.attr("host")), py::int_(self.attr("port")));
  // Both attributes are set only after the start succeeded, so a failed bind leaves _server and
  // port as they were.
  self.attr("_server") = started[0];
  // Replaces the requested port with the bound one: a server created with port 0 shows its real
  // port from here on.
  self.attr("port") = started[1];
  co_return py::none();
}

// Cancelling the calls comes before stopping the server, so that running hooks do not use up its
// grace period.
nuvra::Task stop_grpc_server(py::object self) {
  py::object server = self.attr("_server");
  if (server.is_none()) co_return py::none();
  // Cleared before the first await, so a second stop that comes in while this one is waiting
  // returns at once and does not stop the same server twice.
  self.attr("_server") = py::none();
  co_await nuvra::cancel_calls(self);
  // The argument is the grace period in seconds, after which gRPC ends the calls that are still
  // open.
  co_await server.attr("stop")(1.0);
  co_return py::none();
}

// The request message of `rpc` from the hook call's arguments, field by field.
py::object request_of(const Rpc* rpc, py::list params) {
  // Parameters are matched to fields by position, in the order of the message descriptor, so
  // reordering fields in the message definition changes what HTTP clients must send.
  py::object cls = proto().attr(rpc->request);
  py::object req = cls();
  py::list fields = cls.attr("DESCRIPTOR").attr("fields");
  // Too few and too many are both refused, since names are not sent and a gap could not be
  // located. With a three-field request and two values, compute_reward reports "compute_reward
  // takes 3 parameters, got 2".
  if (py::len(params) != py::len(fields))
    nuvra::value_error(std::string(rpc->method) + " takes " + std::to_string(py::len(fields)) + " parameters, got " +
                       std::to_string(py::len(params)));
  py::object deserialize = nuvra::deserialize_value();
  for (size_t i = 0; i < py::len(fields); ++i) {
    py::object field = fields[i];
    py::object value = nuvra::decode_datatype(params[i]);
    // A scalar field takes the plain Python value, so the decoded DataType is unwrapped first. A
    // message field cannot be assigned in protobuf's Python API and has to be filled with
    // CopyFrom.
    if (field.attr("message_type").is_none())
      py::setattr(req, field.attr("name"), deserialize(value));
    else
      req.attr(field.attr("name")).attr("CopyFrom")(value);
  }
  return req;
}

// The hook's result as a DataType: the response's one field, or none.
py::object result_of(py::object response) {
  // Only the first field is read, so a response with a second field would lose it over HTTP. The
  // empty responses of make, reset and close have no field and give none.
  py::list fields = response.attr("DESCRIPTOR").attr("fields");
  py::object none = nuvra::serialize_value()(py::none());
  if (py::len(fields) == 0) return none;
  py::object field = fields[0];
  py::object name = field.attr("name");
  // Scalars are handled before HasField is asked, because protobuf raises for a plain scalar
  // without presence. An unset scalar therefore comes out as its default, such as false or 0.
  if (field.attr("message_type").is_none())
    return nuvra::serialize_value()(response.attr(name));
  if (!py::bool_(response.attr("HasField")(name))) return none;
  return response.attr(name);
}

nuvra::Task answer_http(py::object self, py::object request) {
  py::dict reply;
  py::object failure;
  // Optional because the call can be registered only once the method is known, yet it has to be
  // declared outside the try block to last until the reply is built.
  std::optional<nuvra::CallInFlight> call;
  try {
    // Parsing happens inside the try block, so a malformed body is answered with the error record
    // like a failing hook.
    py::object body = co_await request.attr("json")();
    if (!py::isinstance<py::dict>(body)) nuvra::value_error("a hook call must be a JSON object");
    // A body without a method yields the empty string, which no table entry matches, so it ends as
    // an unknown method.
    const std::string method = nuvra::str_text(body.attr("get")("method", ""));
    const Rpc* rpc = find_rpc(method);
    if (rpc == nullptr) nuvra::value_error("Unknown method '" + nuvra::echo_text(method) + "'");
    // Parameters may be left out for methods that take none. An explicit null is not a list and is
    // refused.
    py::object params = body.attr("get")("params", py::list());
    if (!py::isinstance<py::list>(params)) nuvra::value_error("'params' must be a list");
    const bool making = method == "make";
    // Answers before the call is registered and before the parameters are decoded.
    if (!making && nuvra::http_made_elsewhere(self, body)) co_return nuvra::http_restarted_reply(self);
    call.emplace(self, rpc->method);
    // The method is looked up on the Python object, so an override in a subclass is honoured.
    // request_of runs first, and a wrong parameter count keeps the hook from being called.
    py::object response = co_await self.attr(rpc->method)(request_of(rpc, params));
    reply["result"] = nuvra::encode_datatype(result_of(response));
    // Gives the client the identity of this process's server along with the result of a successful
    // make.
    if (making) reply["instance"] = nuvra::server_instance(self);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = e.value();
  }
  py::module_ web = py::module_::import("aiohttp.web");
  // Tests whether an exception was stored at all, not its truth value in Python.
  if (failure) {
    reply["error"] = nuvra::error_record(failure).attr("to_json")();
    co_return web.attr("json_response")(reply, py::arg("status") = 500);
  }
  co_return web.attr("json_response")(reply);
}

// Differs from the gRPC start in having one handler for all methods; the method is named in the
// body and resolved by answer_http.
nuvra::Task start_http_server(py::object self) {
  nuvra::accept_calls(self);
  py::object handler = nuvra::function(
      nuvra::FunctionSpec{.name = "hook_call",
                          .module = py::module_::import("nuvra_core.networking.remote_agent.server"),
                          .params = {"request"}},
      [self](py::object request) { return answer_http(self, request); });
  py::tuple started =
      co_await nuvra::start_http(handler, py::str(self.attr("host")), py::int_(self.attr("port")));
  // This is the runner rather than a server object, which is why the matching stop calls cleanup
  // instead of stop.
  self.attr("_server") = started[0];
  self.attr("port") = started[1];
  co_return py::none();
}

nuvra::Task stop_http_server(py::object self) {
  py::object runner = self.attr("_server");
  if (runner.is_none()) co_return py::none();
  // As in the gRPC stop, cleared before the awaits so that overlapping stops do not clean up
  // twice.
  self.attr("_server") = py::none();
  co_await nuvra::cancel_calls(self);
  co_await runner.attr("cleanup")();
  co_return py::none();
}

// Stands in for init, which the ServerBase constructor calls and closes without awaiting, so work
// placed here would not run at construction.
nuvra::Task nothing(py::object) { co_return py::none(); }

// base_method is the plain function taken from the class, not a bound method, so self is passed
// explicitly.
nuvra::Task delegate(py::object base_method, py::object self, py::object request) {
  py::object reply = co_await base_method(self, request);
  co_return reply;
}

// Start and stop are the only behaviour that differs between the two servers; the rest is
// registered the same way. Redefining the request methods here removes them from the abstract set,
// which makes the class instantiable.
template <class Start, class Stop>
void server_class(py::module_& m, const char* name, const char* doc, Start start, Stop stop) {
  py::object base = nuvra::import("nuvra_core.networking.remote_agent.hostroot", "ServerBase");
  nuvra::Class cls(m, name, {base});
  cls.doc(doc).method("init", {"self"}, nothing).method("start", {"self"}, start).method("stop", {"self"}, stop)
      .method("terminate", {"self"}, nuvra::terminate_server);
  for (const Rpc& r : rpcs()) {
    const char* method = r.method;
    std::string req = std::string(method) == "make" ? "req" : "req=None";
    // The base's request methods carry the dispatch; they are abstract only to be named here.
    py::object base_method = base.attr(method);
    cls.method(method, {"self", req}, [base_method](py::object self, py::object request) {
      return delegate(base_method, self, request);
    });
  }
  py::object built = cls.build();
  py::object methods = built.attr("__dict__");
  methods["init"].attr("__doc__") = "Does nothing: the server initialises in start().";
  methods["start"].attr("__doc__") =
      "Starts serving at host:port on the running loop and sets port to the bound one (port 0 picks a free one); "
      "raises when the address cannot be bound.";
  methods["stop"].attr("__doc__") = "Cancels and awaits the calls in flight, then stops serving and frees the port; again, it does nothing.";
  methods["terminate"].attr("__doc__") =
      "Schedules stop() on the running loop once and returns its future; await it to know the port is free.";
  // The docstrings are taken from ServerBase, so they are written in one place, by its route
  // table.
  for (const Rpc& r : rpcs()) methods[r.method].attr("__doc__") = base.attr(r.method).attr("__doc__");
}

// Returns a server that is built but not yet listening. The implementation's constructor receives
// no extra arguments, because only host, port and config are passed on.
py::object make_from_remote_agent_path(py::object path, py::object host, py::object port, py::object config,
                                       py::object protocol) {
  py::module_ m = py::module_::import("nuvra_core.networking.remote_agent.server");
  const std::string kind = nuvra::name_text(protocol, "protocol");
  // Checked before the path is loaded, so a mistyped protocol does not run any code of the remote
  // agent.
  if (kind != "grpc" && kind != "http") nuvra::value_error("protocol must be 'grpc' or 'http', not '" + kind + "'");
  py::object impl = nuvra::load_implementation(
      path, nuvra::import("nuvra_core.networking.remote_agent.hostnative", "ServerNuvra"));
  return m.attr(kind == "grpc" ? "GrpcServer" : "HttpServer")(impl, host, port, config);
}

nuvra::Task make_in_process(py::object path, py::object host, py::object port, py::object config,
                            py::object protocol) {
  py::object server = make_from_remote_agent_path(path, host, port, config, protocol);
  // The server is returned only after start has finished, so its port attribute already holds the
  // bound port. If binding fails, the exception reaches the caller and no server is returned.
  co_await server.attr("start")();
  co_return server;
}

// Serves until SIGTERM or SIGINT, then awaits the stop: the port is free when this returns.
nuvra::Task serve(py::object hostbody, py::object host, py::object port, py::object protocol, py::object config) {
  const std::string kind = nuvra::name_text(protocol, "protocol");
  if (kind != "grpc" && kind != "http") nuvra::value_error("protocol must be 'grpc' or 'http', not '" + kind + "'");
  py::module_ m = py::module_::import("nuvra_core.networking.remote_agent.server");
  // A config of None has to become a dictionary here, since ServerBase takes only its own marker
  // as "not given" and checks anything else for being a dict.
  py::object server = m.attr(kind == "grpc" ? "GrpcServer" : "HttpServer")(
      hostbody, host, port, config.is_none() ? py::dict() : config);
  std::string what = "Remote agent";
  // The server is handed over without having been started here, and this await lasts for the whole
  // time of serving.
  co_await nuvra::listen_until_signal(server, what, kind);
  co_return py::none();
}

}  // namespace

NUVRA_MODULE(server, m) {
  m.doc() = "The remote-agent protocol servers.";
  server_class(m, "GrpcServer",
               "Serves a remote agent (a ServerNuvra subclass, made by ServerBase) over gRPC, service "
               "brevantic.v1.RemoteAgent; a failed call ends with status ABORTED and the error record.",
               start_grpc_server, stop_grpc_server);
  server_class(m, "HttpServer",
               "Serves a remote agent (a ServerNuvra subclass, made by ServerBase) over HTTP: POST / with the JSON "
               "hook-call form; a failed call answers 500 with the error record.",
               start_http_server, stop_http_server);
  nuvra::def(m, "make_from_remote_agent_path", {"*", "path", "host", "port", "config", "protocol='grpc'"},
             make_from_remote_agent_path,
             "Builds the protocol server for the one ServerNuvra subclass defined at `path` (a file or package "
             "folder); await its start() to serve.");
  nuvra::def(m, "make_in_process", {"path", "host", "port", "config", "protocol='grpc'"}, make_in_process,
             "Imports the remote agent at `path` (not as the main program), serves it at host:port on this loop "
             "and returns the running server (terminate() stops it).");
  nuvra::def(m, "serve", {"hostbody", "host", "port", "protocol='grpc'", "config=None"}, serve,
             "Serves the ServerNuvra subclass `hostbody` until SIGTERM or SIGINT, then stops the server (calls in flight "
             "cancelled) and returns; a second signal, or a stop longer than 5 s, ends the process naming the hook "
             "still running. For scripts: once bound it says where it listens in one line on stdout; an address "
             "that cannot be bound ends the program with one line on stderr and exit code 2; a signal ignored when "
             "the program started stays ignored.");
}
