// nuvra_core.networking.sim.client: the client of a simulator server, over gRPC or HTTP.
#include <string>

#include "runtime/core/wire.h"
#include "runtime/module.h"
#include "runtime/hookservice.h"
#include "runtime/restarts.h"
#include "runtime/serving.h"
#include "runtime/wirecodec.h"
#include "runtime/walks.h"

namespace {

py::object proto() { return nuvra::wire_messages(); }
py::object serialize() { return nuvra::serialize_value(); }
py::object deserialize() { return nuvra::deserialize_value(); }

bool is_http(py::handle self) { return nuvra::str_text(self.attr("protocol")) == "http"; }

std::string http_url(py::handle self) { return nuvra::hook_url(py::str(self.attr("address"))); }

// The unary stub of one simulator RPC, made once per client. It carries bytes: the messages are
// (de)serialised here, which spares grpc.aio's per-call converter wrappers.
py::object stub(py::object self, const char* rpc) {
  py::dict stubs = self.attr("_stubs");
  py::str key(rpc);
  if (PyObject* found = PyDict_GetItemWithError(stubs.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object made = self.attr("_transport").attr("unary_unary")(std::string("/brevantic.v1.Simulator/") + rpc);
  stubs[key] = made;
  return made;
}

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.sim.client");
  return l;
}

nuvra::Task make(py::object self, py::object run_id, py::object env_id, py::object env_init);
nuvra::Task set_scenario(py::object self, py::object scenario);

// A server that restarted since this client made it is made again as it was (the same ids and
// env_init, then the scenario last set); a step, whose episode is gone with it, then fails.
nuvra::Task make_again(py::object self, std::string method) {
  py::tuple with(self.attr("_made_with"));
  co_await make(self, with[0], with[1], with[2]);
  py::object scenario = self.attr("_scenario");
  if (!scenario.is_none()) co_await set_scenario(self, scenario);
  log().warning(nuvra::prefixed(nuvra::str_text(self.attr("sim_id")), nuvra::remade_line(self, "simulator")));
  if (method == "step") nuvra::raise_restarted_during(self, "simulator", method);
  co_return py::none();
}

// One unary call of bytes on the server this client made: made again first when it restarted.
nuvra::Task made_call(py::object self, const char* rpc, py::object request, const char* method) {
  py::object raw = co_await nuvra::grpc_call_made(self, stub(self, rpc), request, false);
  if (!raw.is_none()) co_return raw;
  co_await make_again(self, method);
  raw = co_await nuvra::grpc_call_made(self, stub(self, rpc), request, false);
  if (raw.is_none()) nuvra::raise_restarted_during(self, "simulator", method);
  co_return raw;
}

// One unary call: `request` goes out as its bytes, the reply comes back as a `response` message.
nuvra::Task call(py::object self, const char* rpc, py::object request, const char* response, const char* method) {
  py::object parse = proto().attr(response).attr("FromString");
  py::object raw = co_await made_call(self, rpc, request.attr("SerializeToString")(), method);
  co_return parse(raw);
}

void require_open(py::handle self) { nuvra::require_client_open(self, "simulator"); }

nuvra::Task http_call(py::object self, std::string method, py::list args) {
  require_open(self);
  py::list params;
  for (py::handle a : nuvra::items_snapshot(args)) params.append(serialize()(a));
  py::str url(http_url(self));
  const bool making = method == "make";
  py::object result = co_await nuvra::http_call_made(self, url, method, params, making);
  if (result.is_none()) {
    co_await make_again(self, method);
    result = co_await nuvra::http_call_made(self, url, method, params, false);
    if (result.is_none()) nuvra::raise_restarted_during(self, "simulator", method);
  }
  co_return deserialize()(result);
}

py::object value_or_none(py::object message, const char* field) {
  if (!py::bool_(message.attr("HasField")(field))) return py::none();
  return deserialize()(message.attr(field));
}

// The arguments, when given, stand in for the client's own ids and env_init.
nuvra::Task make(py::object self, py::object run_id, py::object env_id, py::object env_init) {
  if (run_id.is_none()) run_id = self.attr("run_id");
  if (env_id.is_none()) env_id = self.attr("env_id");
  if (env_init.is_none()) env_init = self.attr("env_init");
  py::object spec;
  if (is_http(self)) {
    spec = co_await http_call(self, "make", py::make_tuple(env_id, env_init));
  } else {
    require_open(self);
    py::object req = proto().attr("SimMakeRequest")(py::arg("run_id") = run_id,
                                                   py::arg("sim_id") = self.attr("sim_id"),
                                                   py::arg("env_id") = env_id,
                                                   py::arg("env_init") = serialize()(env_init));
    py::object raw = co_await nuvra::grpc_call_made(self, stub(self, "Make"), req.attr("SerializeToString")(), true);
    spec = value_or_none(proto().attr("SimMakeResponse").attr("FromString")(raw), "spec");
  }
  // What a restarted server is made with again.
  self.attr("_made_with") = py::make_tuple(run_id, env_id, env_init);
  co_return spec;
}

nuvra::Task space(py::object self, const char* rpc, const char* method) {
  if (is_http(self)) {
    py::object value = co_await http_call(self, method, py::list());
    co_return value;
  }
  require_open(self);
  py::object reply = co_await call(self, rpc, proto().attr("SimEmpty")(), "SimSpaceResponse", method);
  co_return deserialize()(reply.attr("space"));
}

nuvra::Task sample(py::object self) {
  if (is_http(self)) {
    py::object value = co_await http_call(self, "action_space_sample", py::list());
    // The kit's server sends the actions as a tuple, one value each, as gRPC's repeated field.
    if (py::isinstance<py::tuple>(value)) co_return py::list(value);
    if (!py::isinstance<py::list>(value)) value = py::list(py::make_tuple(value));
    co_return value;
  }
  require_open(self);
  py::object reply =
      co_await call(self, "ActionSpaceSample", proto().attr("SimEmpty")(), "SimActionSampleResponse", "action_space_sample");
  py::list actions;
  for (py::handle a : reply.attr("actions")) actions.append(deserialize()(a));
  co_return actions;
}

nuvra::Task reset(py::object self) {
  if (is_http(self)) {
    py::object value = co_await http_call(self, "reset", py::list());
    co_return py::tuple(value);
  }
  require_open(self);
  py::object reply = co_await call(self, "Reset", proto().attr("SimEmpty")(), "SimResetResponse", "reset");
  co_return py::make_tuple(value_or_none(reply, "observation"), value_or_none(reply, "info"));
}

// The Step reply read off the wire: (observation, reward, terminated, truncated, info), an absent
// value as None. Per step this skips parsing the reply into messages and encoding them again.
py::tuple step_result(py::handle raw) {
  if (!PyBytes_Check(raw.ptr())) nuvra::type_error("a Step reply must be bytes, not " + nuvra::type_name(raw));
  py::object observation = py::none(), info = py::none();
  double reward = 0.0;
  bool terminated = false, truncated = false;
  try {
    nuvra::wire::Reader r(std::string_view(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr())));
    while (!r.done()) {
      nuvra::wire::Field f = r.next();
      if (f.number == 1 && f.type == nuvra::wire::kLengthDelimited) observation = nuvra::codec::read_value(f.payload);
      else if (f.number == 2 && f.type == nuvra::wire::kFixed64) reward = nuvra::wire::as_double(f);
      else if (f.number == 3 && f.type == nuvra::wire::kVarint) terminated = f.value != 0;
      else if (f.number == 4 && f.type == nuvra::wire::kVarint) truncated = f.value != 0;
      else if (f.number == 5 && f.type == nuvra::wire::kLengthDelimited) info = nuvra::codec::read_value(f.payload);
    }
  } catch (const nuvra::wire::DecodeError& e) {
    nuvra::value_error(std::string("malformed Step reply: ") + e.what());
  }
  return py::make_tuple(observation, py::float_(reward), py::bool_(terminated), py::bool_(truncated), info);
}

nuvra::Task step(py::object self, py::object action) {
  if (is_http(self)) {
    py::object value = co_await http_call(self, "step", py::make_tuple(action));
    co_return py::tuple(value);
  }
  require_open(self);
  py::object request;
  if (nuvra::codec::is_plain_value(action)) {
    nuvra::wire::Writer w;
    size_t at = w.begin(1);
    nuvra::codec::write_value(w, action);
    w.end(at);
    request = nuvra::codec::take_bytes(w);
  } else {
    request = proto().attr("SimStepRequest")(py::arg("action") = serialize()(action)).attr("SerializeToString")();
  }
  py::object raw = co_await made_call(self, "Step", request, "step");
  co_return step_result(raw);
}

// Operations carrying at most one value each way (SimValue / SimEmpty).
nuvra::Task value_call(py::object self, const char* rpc, const char* method, py::object arg, bool has_arg,
                       bool has_result) {
  if (is_http(self)) {
    py::list args;
    if (has_arg) args.append(arg);
    py::object value = co_await http_call(self, method, args);
    co_return has_result ? value : py::none();
  }
  require_open(self);
  py::object req = has_arg ? proto().attr("SimValue")(py::arg("value") = serialize()(arg)) : proto().attr("SimEmpty")();
  py::object reply = co_await call(self, rpc, req, has_result ? "SimValue" : "SimEmpty", method);
  co_return has_result ? value_or_none(reply, "value") : py::none();
}

// A close ends the session: a server that restarted since the make holds none, so there is nothing
// to close, and it is not made again only to be closed.
nuvra::Task close_session(py::object self) {
  require_open(self);
  if (is_http(self)) {
    py::str url(http_url(self));
    co_await nuvra::http_call_made(self, url, "close", py::list(), false);
    co_return py::none();
  }
  py::object request = proto().attr("SimEmpty")().attr("SerializeToString")();
  co_await nuvra::grpc_call_made(self, stub(self, "Close"), request, false);
  co_return py::none();
}

// The scenario set last is set again on a server made again.
nuvra::Task set_scenario(py::object self, py::object scenario) {
  co_await value_call(self, "SetScenario", "set_scenario", scenario, true, false);
  self.attr("_scenario") = scenario;
  co_return py::none();
}

void construct(py::object self, py::object run_id, py::object sim_id, py::object env_id, py::object address,
               py::object env_init, py::object protocol) {
  nuvra::check_protocol(protocol);
  if (PyUnicode_Check(address.ptr())) nuvra::name_text(address, "address");  // it names the server
  self.attr("run_id") = run_id;
  self.attr("sim_id") = sim_id;
  self.attr("env_id") = env_id;
  self.attr("address") = address;
  self.attr("env_init") = env_init.is_none() ? py::dict() : env_init;
  self.attr("protocol") = protocol;
  self.attr("_transport") = py::none();
  self.attr("_stubs") = py::dict();
  self.attr("_made_on") = py::none();  // the server instance of the last make
  self.attr("_made_with") = py::none();
  self.attr("_scenario") = py::none();
}

py::object make_client(py::object run_id, py::object sim_id, py::object env_id, py::object address,
                       py::object env_init, py::object protocol, py::object init_client) {
  py::object client = nuvra::import("nuvra_core.networking.sim.client", "Client")(run_id, sim_id, env_id, address,
                                                                                 env_init, protocol);
  // Opening needs the caller's loop; without one, init() opens it.
  if (py::bool_(init_client) && nuvra::loop_running()) nuvra::open_client_transport(client);
  return client;
}

}  // namespace

NUVRA_MODULE(client, m) {
  m.doc() = "The simulator client.";
  nuvra::Class(m, "Client")
      .doc("A client of one simulator server; every operation is awaited, init() first.")
      .init({"self", "run_id", "sim_id", "env_id", "address", "env_init=None", "protocol='grpc'"}, construct)
      .method("init", {"self", "timeout: float = 30.0"}, nuvra::client_ready)
      .method("make", {"self", "run_id=None", "env_id=None", "env_init=None"}, make)
      .method("sensor_space_info", {"self"}, [](py::object self) { return space(self, "SensorSpaceInfo", "sensor_space_info"); })
      .method("action_space_info", {"self"}, [](py::object self) { return space(self, "ActionSpaceInfo", "action_space_info"); })
      .method("action_space_sample", {"self"}, sample)
      .method("reset", {"self"}, reset)
      .method("step", {"self", "action"}, step)
      .method("close", {"self"}, close_session)
      .method("set_scenario", {"self", "scenario"}, set_scenario)
      .method("get_scenario", {"self"}, [](py::object self) { return value_call(self, "GetScenario", "get_scenario", py::none(), false, true); })
      .method("get_render", {"self", "render_mode=None"}, [](py::object self, py::object mode) {
        return value_call(self, "GetRender", "get_render", mode, true, true);
      })
      .method("get_mappings", {"self"}, [](py::object self) { return value_call(self, "GetMappings", "get_mappings", py::none(), false, true); })
      .method("disconnect", {"self"}, nuvra::close_client_transport)
      .build();
  nuvra::def(m, "make",
             {"run_id", "sim_id", "env_id", "address", "env_init=None", "protocol='grpc'", "init_client=True"},
             make_client, "Returns a Client at once; with init_client and a running loop its transport is opened.");
}
