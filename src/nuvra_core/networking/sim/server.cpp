// nuvra_core.networking.sim.server: serves one simulator (a ServerNuvra instance) over gRPC or HTTP.
#include <cmath>
#include <string>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/bounded_stop.h"
#include "runtime/core/wire.h"
#include "runtime/module.h"
#include "runtime/hookservice.h"
#include "runtime/listening.h"
#include "runtime/restarts.h"
#include "runtime/serving.h"
#include "runtime/wirecodec.h"

namespace {

// Puts one simulator object behind a gRPC service or an HTTP endpoint, both driven by the same
// table of operations. construct checks and stores the settings; start opens the listener, whose
// handlers hold the simulator. A gRPC call runs through serve_grpc, an HTTP call through
// answer_http: each decodes the arguments, awaits the simulator method and encodes its result.
// Operations other than make are refused when the client's make went to another server process.
// stop detaches the listener, cancels running calls and closes it. make_in_process, serve and
// server_options are what scripts use.
py::object proto() { return nuvra::wire_messages(); }
py::object serialize() { return nuvra::serialize_value(); }
py::object deserialize() { return nuvra::deserialize_value(); }

// HasField tells a field that was never set from one that was set, so an absent value becomes None
// without being deserialised.
py::object value_or_none(py::object message, const char* field) {
  if (!py::bool_(message.attr("HasField")(field))) return py::none();
  return deserialize()(message.attr(field));
}

// gRPC: one simulator operation per call, the reply built from its result.
enum class Op { kMake, kSensorSpace, kActionSpace, kSample, kReset, kStep, kClose, kSetScenario, kGetScenario, kRender,
                kMappings };

// One operation under its different names: rpc is the gRPC method, method is both the Python
// method and the name an HTTP call gives, and request and response are message classes looked up
// in the wire module. op selects the special handling.
struct Rpc {
  const char* rpc;
  const char* method;
  const char* request;
  const char* response;
  Op op;
};

// The table is built on first use and never changed, so pointers to its entries stay valid until
// the program ends; the gRPC handlers and find rely on that.
const std::vector<Rpc>& rpcs() {
  static const std::vector<Rpc> table = {
      {"Make", "make", "SimMakeRequest", "SimMakeResponse", Op::kMake},
      {"SensorSpaceInfo", "sensor_space_info", "SimEmpty", "SimSpaceResponse", Op::kSensorSpace},
      {"ActionSpaceInfo", "action_space_info", "SimEmpty", "SimSpaceResponse", Op::kActionSpace},
      {"ActionSpaceSample", "action_space_sample", "SimEmpty", "SimActionSampleResponse", Op::kSample},
      {"Reset", "reset", "SimEmpty", "SimResetResponse", Op::kReset},
      {"Step", "step", "SimStepRequest", "SimStepResponse", Op::kStep},
      {"Close", "close", "SimEmpty", "SimEmpty", Op::kClose},
      {"SetScenario", "set_scenario", "SimValue", "SimEmpty", Op::kSetScenario},
      {"GetScenario", "get_scenario", "SimEmpty", "SimValue", Op::kGetScenario},
      {"GetRender", "get_render", "SimValue", "SimValue", Op::kRender},
      {"GetMappings", "get_mappings", "SimEmpty", "SimValue", Op::kMappings},
  };
  return table;
}

py::list arguments(Op op, py::object request) {
  py::list args;
  switch (op) {
    case Op::kMake: {
      // An env_init that is absent, or that decodes to None, becomes an empty dict, because
      // ServerNuvra.make declares a dict.
      py::object init = value_or_none(request, "env_init");
      args.append(request.attr("env_id"));
      args.append(init.is_none() ? py::dict() : init);
      break;
    }
    case Op::kStep:
      args.append(value_or_none(request, "action"));
      break;
    case Op::kSetScenario:
    case Op::kRender:
      args.append(value_or_none(request, "value"));
      break;
    // The remaining operations take no parameters, so the simulator method is called with an empty
    // argument list.
    default:
      break;
  }
  return args;
}

// What a step returned, as both protocols send it: five values, the reward a float and the two
// flags booleans.
py::tuple checked_step(py::handle result) {
  // Converts any iterable to a tuple, so a simulator may return a list. Four values, for instance,
  // fail below with "got 4".
  py::tuple step(py::reinterpret_borrow<py::object>(result));
  if (py::len(step) != 5) nuvra::value_error("step must return 5 values, got " + std::to_string(py::len(step)));
  // These are conversions, not type checks: a reward of 1 becomes 1.0, and a flag becomes True or
  // False by its truth value, which also covers NumPy booleans.
  return py::make_tuple(py::object(step[0]), py::float_(step[1]), py::bool_(step[2]), py::bool_(step[3]),
                        py::object(step[4]));
}

// The actions of a sample on both protocols: a list is the actions, anything else one action.
py::list sample_actions(py::object result) {
  // Only the list type splits: [a, b] is two actions, while the tuple (a, b) is one action that
  // happens to be a tuple.
  if (py::isinstance<py::list>(result)) return py::list(result);
  py::list actions;
  actions.append(result);
  return actions;
}

py::object reply(Op op, py::object cls, py::object result) {
  switch (op) {
    case Op::kMake:
      // None is sent as a DataType holding none, never as one with no member set.
      return cls(py::arg("spec") = serialize()(result));
    case Op::kSensorSpace:
    case Op::kActionSpace:
      // serialize_space returns a message around the space; its inner field is what the response
      // takes.
      return cls(py::arg("space") = nuvra::serialize_space()(result).attr("space"));
    case Op::kSample: {
      py::list actions;
      // Each action is serialised alone, so the reply keeps one entry per action.
      for (py::handle a : sample_actions(result)) actions.append(serialize()(a));
      return cls(py::arg("actions") = actions);
    }
    case Op::kReset: {
      py::tuple pair(result);
      return cls(py::arg("observation") = serialize()(pair[0]), py::arg("info") = serialize()(pair[1]));
    }
    case Op::kStep: {
      py::tuple step = checked_step(result);
      return cls(py::arg("observation") = serialize()(step[0]), py::arg("reward") = py::object(step[1]),
                 py::arg("terminated") = py::object(step[2]), py::arg("truncated") = py::object(step[3]),
                 py::arg("info") = serialize()(step[4]));
    }
    case Op::kGetScenario:
    case Op::kRender:
    case Op::kMappings:
      return cls(py::arg("value") = serialize()(result));
    // Close and SetScenario answer with an empty message, and whatever the simulator returned is
    // dropped.
    default:
      return cls();
  }
}

// The call carries bytes both ways: parsing and serialising here spares grpc.aio's converter wrappers.
// The Step reply straight onto the wire when the observation and info are plain values (what
// serialize turns into a DataType): per step this skips building, copying and re-encoding messages.
// Fields at their default are left out, as protobuf does.
py::object step_reply_bytes(py::object result) {
  py::tuple step = checked_step(result);
  // If either value is not plain, the whole reply goes through the message classes instead. The
  // two ways must agree on the wire, so a change to the fields below has to match SimStepResponse.
  if (!nuvra::codec::is_plain_value(step[0]) || !nuvra::codec::is_plain_value(step[4]))
    return reply(Op::kStep, proto().attr("SimStepResponse"), result).attr("SerializeToString")();
  nuvra::wire::Writer w;
  // The field numbers follow the order of the step: 1 observation, 2 reward, 3 terminated, 4
  // truncated, 5 info. begin returns a position that end needs to close the nested value, so the
  // two must stay paired around write_value.
  size_t at = w.begin(1);
  nuvra::codec::write_value(w, step[0]);
  w.end(at);
  const double reward = PyFloat_AS_DOUBLE(step[1].ptr());  // checked_step made it a float
  // 0.0 equals -0.0, so the sign bit is tested too: 0.0 is left out, while -0.0 and 0.5 are
  // written. NaN compares unequal to zero and is written as well.
  if (!(reward == 0.0 && !std::signbit(reward))) w.double_field(2, reward);
  // Comparing with Py_True is enough because checked_step has made both flags real Python
  // booleans.
  if (step[2].ptr() == Py_True) w.bool_field(3, true);
  if (step[3].ptr() == Py_True) w.bool_field(4, true);
  at = w.begin(5);
  nuvra::codec::write_value(w, step[4]);
  w.end(at);
  return nuvra::codec::take_bytes(w);
}

// The action of a Step request read off the wire; None when it carries none.
py::object step_action(py::handle raw) {
  // The PyBytes macros below do not check their argument, so the type has to be settled first.
  if (!PyBytes_Check(raw.ptr())) nuvra::type_error("a Step request must be bytes, not " + nuvra::type_name(raw));
  py::object action = py::none();
  try {
    // The view points into the bytes object without copying, so raw must stay alive while the
    // reader is in use.
    nuvra::wire::Reader r(std::string_view(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr())));
    while (!r.done()) {
      nuvra::wire::Field f = r.next();
      // Fields with another number or wire type are passed over. If field 1 occurs twice, the
      // later value replaces the earlier one.
      if (f.number == 1 && f.type == nuvra::wire::kLengthDelimited) action = nuvra::codec::read_value(f.payload);
    }
  } catch (const nuvra::wire::DecodeError& e) {
    // Turns the C++ decoding error into a Python ValueError, which serve_grpc then handles like
    // other errors of the call.
    nuvra::value_error(std::string("malformed Step request: ") + e.what());
  }
  return action;
}

nuvra::Task serve_grpc(py::object server, py::object sim, const Rpc* rpc, py::object raw, py::object context) {
  // A call relying on a make this process never saw (it restarted since) is refused, not served
  // with settings the client did not give.
  if (rpc->op != Op::kMake && nuvra::grpc_made_elsewhere(server, context)) {
    co_await nuvra::grpc_refuse_restarted(server, context);
    co_return py::none();
  }
  // Created after the refusal above, so refused calls are not counted. It lives in the coroutine
  // frame until the call ends, including the abort at the bottom.
  nuvra::CallInFlight call(server, rpc->method);
  // C++ forbids co_await inside a catch block, so the exception is kept here and the abort is
  // awaited after the block.
  py::object failure;
  try {
    py::object result;
    if (rpc->op == Op::kStep)
      result = co_await sim.attr(rpc->method)(step_action(raw));
    else
      result = co_await sim.attr(rpc->method)(*arguments(rpc->op, proto().attr(rpc->request).attr("FromString")(raw)));
    if (rpc->op == Op::kStep) co_return step_reply_bytes(result);
    // Placed after the await, so the client is told of this instance only when make succeeded.
    if (rpc->op == Op::kMake) nuvra::grpc_tell_instance(server, context);
    co_return reply(rpc->op, proto().attr(rpc->response), result).attr("SerializeToString")();
  } catch (py::error_already_set& e) {
    // Errors that are not ordinary leave the coroutine here and do not become an aborted call.
    nuvra::rethrow_unless_ordinary(e);
    failure = e.value();
  }
  co_await nuvra::abort_call(context, failure);
  co_return py::none();
}

// Matches the Python method name exactly, so "sensor_space_info" is found and "SensorSpaceInfo" is
// not. As answer_http stops on a null result, a client can reach just the simulator methods listed
// in the table.
const Rpc* find(const std::string& method) {
  for (const Rpc& r : rpcs())
    if (method == r.method) return &r;
  return nullptr;
}

// HTTP: the hook-call form; failures become the 500 record reply of the wrapping decorator.
nuvra::Task answer_http(py::object server, py::object sim, py::object request) {
  py::object body = co_await request.attr("json")();
  if (!py::isinstance<py::dict>(body)) nuvra::value_error("a call must be a JSON object");
  std::string method = nuvra::str_text(body.attr("get")("method", ""));
  const Rpc* rpc = find(method);
  if (rpc == nullptr) nuvra::value_error("Unknown method '" + method + "'");
  // Needs the table entry, since make is exempt, so it follows the lookup; it precedes the
  // decoding of params, which a refused call does not need.
  if (rpc->op != Op::kMake && nuvra::http_made_elsewhere(server, body)) co_return nuvra::http_restarted_reply(server);
  py::list args;
  py::object params = body.attr("get")("params", py::list());
  if (!py::isinstance<py::list>(params)) nuvra::value_error("'params' must be a list");
  // Parameters are decoded one by one and passed by position. Their number is not checked here, so
  // a wrong count fails in the simulator call itself.
  for (py::handle p : params) args.append(nuvra::read_datatype_text(p));
  nuvra::CallInFlight call(server, rpc->method);
  py::object result = co_await sim.attr(rpc->method)(*args);
  // HTTP shares the step check with gRPC, so a step of the wrong length fails the same way on both
  // protocols.
  if (rpc->op == Op::kStep) result = checked_step(result);
  bool space = rpc->op == Op::kSensorSpace || rpc->op == Op::kActionSpace;
  // The actions go as a tuple of values, each serialised alone as over gRPC: a list sent whole
  // would come back as one array.
  if (rpc->op == Op::kSample) result = py::tuple(sample_actions(result));
  py::dict reply_body;
  // The two space operations need the space serialiser; every other result goes through the
  // general one before being encoded for JSON.
  reply_body["result"] = nuvra::encode_datatype(space ? nuvra::serialize_space()(result) : serialize()(result));
  // Carries in the reply body what the gRPC side conveys through the call context after a make.
  if (rpc->op == Op::kMake) reply_body["instance"] = nuvra::server_instance(server);
  co_return py::module_::import("aiohttp.web").attr("json_response")(reply_body);
}

py::module_ self_module() { return py::module_::import("nuvra_core.networking.sim.server"); }

nuvra::Task start(py::object self) {
  // Comes before the listener is opened, so it is done before the first request can arrive.
  nuvra::accept_calls(self);
  // Read once and captured by the handlers, so assigning a new sim to the object later does not
  // affect a server that is already running.
  py::object sim = self.attr("sim");
  std::string protocol = nuvra::str_text(self.attr("protocol"));
  py::tuple started;
  if (protocol == "http") {
    py::object handler = nuvra::function(nuvra::FunctionSpec{.name = "sim_call", .module = self_module(),
                                                             .params = {"request"}},
                                         [self, sim](py::object request) { return answer_http(self, sim, request); });
    // Wrapped last, so that every ordinary error in answer_http, a malformed body included,
    // becomes a 500 reply.
    handler = nuvra::import("nuvra_core.networking.sim.http.faultcatcher", "http_faultcatcher_async")(handler);
    started = co_await nuvra::start_http(handler, py::str(self.attr("host")), py::int_(self.attr("port")));
  } else {
    py::dict handlers;
    for (const Rpc& r : rpcs()) {
      // The lambda copies this pointer. It outlives the loop because it points into the static
      // table.
      const Rpc* rpc = &r;
      py::object behaviour = nuvra::function(
          nuvra::FunctionSpec{.name = r.method, .module = self_module(), .params = {"request", "context"}},
          [self, sim, rpc](py::object request, py::object context) {
            return serve_grpc(self, sim, rpc, request, context);
          });
      // No serialiser or deserialiser is given, so gRPC hands the request over as raw bytes and
      // expects bytes back, which is what serve_grpc works with.
      handlers[r.rpc] = nuvra::import("grpc", "unary_unary_rpc_method_handler")(behaviour);
    }
    started = co_await nuvra::start_grpc("brevantic.v1.Simulator", handlers, py::str(self.attr("host")),
                                         py::int_(self.attr("port")));
  }
  // Set once the listener is up: if starting fails, _server stays None and a later stop does
  // nothing. The port is replaced by the one the start helper returned, so read it after start.
  self.attr("_server") = started[0];
  self.attr("port") = started[1];
  co_return py::none();
}

nuvra::Task stop(py::object self) {
  py::object server = self.attr("_server");
  // A server that was never started, or is already stopped, returns at once, so stop may be called
  // repeatedly.
  if (server.is_none()) co_return py::none();
  // Cleared before the first await: a second stop that runs meanwhile sees None and returns
  // without closing the listener twice. It does not wait for the first one to finish.
  self.attr("_server") = py::none();
  co_await nuvra::cancel_calls(self);
  // An aiohttp runner is closed with cleanup, a gRPC server with stop, whose argument is a grace
  // period of one second for calls still open.
  if (nuvra::str_text(self.attr("protocol")) == "http")
    co_await server.attr("cleanup")();
  else
    co_await server.attr("stop")(1.0);
  co_return py::none();
}

void construct(py::object self, py::object sim, py::object host, py::object port, py::object protocol) {
  std::string kind = nuvra::str_text(protocol);
  // Checked before anything is stored, since start treats every value other than "http" as gRPC.
  if (kind != "grpc" && kind != "http") nuvra::value_error("protocol must be 'grpc' or 'http', not '" + kind + "'");
  py::object interface = nuvra::import("nuvra_core.networking.sim.hostnative", "ServerNuvra");
  nuvra::require_instance(sim, interface, "sim");
  self.attr("sim") = sim;
  self.attr("host") = py::str(host);
  // Converts as Python's int does, so "50051" is accepted as well as 50051.
  self.attr("port") = py::int_(port);
  self.attr("protocol") = protocol;
  // None means not running; stop tests for it and start replaces it.
  self.attr("_server") = py::none();
  self.attr("_stopping") = py::none();
}

nuvra::Task make_in_process(py::object path, py::object host, py::object port, py::object config,
                            py::object protocol) {
  // The class found in the script is instantiated without arguments below, so its constructor must
  // not require any.
  py::object cls = nuvra::load_implementation(path, nuvra::import("nuvra_core.networking.sim.hostnative", "ServerNuvra"));
  py::object server = self_module().attr("SimServer")(cls(), host, port, protocol);
  // Awaited before returning, so the caller gets a server that is already listening and has to
  // stop it itself.
  co_await server.attr("start")();
  co_return server;
}

// Serves until SIGTERM or SIGINT, then awaits the stop: the port is free when this returns.
nuvra::Task serve(py::object sim, py::object host, py::object port, py::object protocol, py::object name) {
  // An unknown protocol or an object that is not a ServerNuvra raises here, before anything
  // listens.
  py::object server = self_module().attr("SimServer")(sim, host, port, protocol);
  // Built before the await: g++ 12 may destroy a temporary of an awaiting statement twice.
  std::string what = name.is_none() ? std::string() : nuvra::str_text(name);
  std::string kind = nuvra::str_text(protocol);
  co_await nuvra::listen_until_signal(server, what, kind);
  co_return py::none();
}

// The command line every simulator and isolation server script shares: --host, --port, --protocol and,
// where the server takes settings, --env_init. None (after one line on stderr) when --port is out of range.
py::object server_options(py::object prog, py::object description, py::object host, py::object port, py::object argv,
                          py::object env_init) {
  py::object parser = nuvra::import("argparse", "ArgumentParser")(py::arg("prog") = prog,
                                                                    py::arg("description") = description);
  parser.attr("add_argument")("--host", py::arg("default") = host,
                              py::arg("help") = "Address to listen on (default: " + nuvra::str_text(host) + ")");
  // With int as the type, argparse rejects text such as "abc" itself. A number such as 70000
  // parses and is caught by the range check after parsing.
  parser.attr("add_argument")("--port", py::arg("type") = nuvra::import("builtins", "int"), py::arg("default") = port,
                              py::arg("help") = "TCP port, from 1 to 65535 (default: " + nuvra::str_text(port) + ")");
  parser.attr("add_argument")("--protocol", py::arg("choices") = py::make_tuple("grpc", "http"),
                              py::arg("default") = "grpc",
                              py::arg("help") = "grpc, or http for the JSON call form on POST / (default: grpc)");
  if (!env_init.is_none())
    parser.attr("add_argument")("--env_init", py::arg("default") = "{}",
                                py::arg("help") = nuvra::str_text(env_init) + " (default: {})");
  py::object args = parser.attr("parse_args")(argv);
  if (!nuvra::port_in_range(args.attr("port"), "--port")) return py::none();
  // Without the help text the option was never added, so the namespace has no env_init to parse.
  if (env_init.is_none()) return args;
  py::object settings;
  try {
    // literal_eval accepts literals and runs no code: "{'a': 1}" gives a dict, "{" raises
    // SyntaxError and a call such as "f()" raises ValueError.
    settings = nuvra::import("ast", "literal_eval")(args.attr("env_init"));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    // These are the errors that bad input text can cause; any other error is passed on unchanged.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_RecursionError))
      throw;
    // parser.error prints the usage and raises SystemExit, so the code below never sees settings
    // unset.
    parser.attr("error")("--env_init is not a Python literal: " + nuvra::str_text(e.value()));
  }
  // A valid literal of another type, such as "[1]", ends up here.
  if (!py::isinstance<py::dict>(settings)) parser.attr("error")("--env_init must be a dictionary");
  // The option's text is replaced by the parsed dict, so callers read a dict from the namespace.
  args.attr("env_init") = settings;
  return args;
}

}  // namespace

NUVRA_MODULE(server, m) {
  m.doc() = "The simulator protocol server.";
  // make_in_process and serve fetch this class from the module by the name SimServer, so the two
  // must be renamed together.
  nuvra::Class(m, "SimServer")
      .doc("Serves one simulator instance over gRPC (service brevantic.v1.Simulator) or HTTP (POST /).")
      .init({"self", "sim", "host", "port", "protocol='grpc'"}, construct)
      .method("start", {"self"}, start)
      .method("stop", {"self"}, stop)
      .method("terminate", {"self"}, nuvra::terminate_server)
      .build();
  nuvra::def(m, "make_in_process", {"path", "host", "port", "config", "protocol='grpc'"}, make_in_process,
             "Imports the simulator script at `path` (not as the main program), serves its one ServerNuvra "
             "subclass at host:port on this loop and returns the running SimServer.");
  nuvra::def(m, "serve", {"sim", "host", "port", "protocol='grpc'", "name: Optional[str] = None"}, serve,
             "Serves `sim` until SIGTERM or SIGINT, then stops the server (calls in flight cancelled) and returns; a "
             "second signal, or a stop longer than 5 s, ends the process naming the operation still running. For "
             "scripts: an address that cannot be bound ends the program with one line on stderr and exit code 2; "
             "once bound, a `name` is told on stdout (\"<name> serving <protocol> on [::1]:50051\"). A signal "
             "ignored when the program started stays ignored.");
  nuvra::def(m, "server_options", {"prog", "description", "host", "port", "argv=None", "env_init=None"},
             server_options,
             "Parses a server script's command line (argv, or sys.argv[1:] when None): --host, --port and --protocol "
             "with the given defaults, and --env_init (a Python dict literal, returned parsed) when `env_init` gives "
             "its help text. Returns the argparse Namespace, or None after one line on stderr when --port is not "
             "from 1 to 65535; other mistakes exit 2 through argparse.");
}
