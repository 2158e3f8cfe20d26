// nuvra_core.networking.sim.client: the client of a simulator server, over gRPC or HTTP.
#include <string>

#include "runtime/module.h"
#include "runtime/serving.h"

namespace {

py::object proto() { return nuvra::wire_messages(); }
py::object serialize() { return nuvra::serialize_value(); }
py::object deserialize() { return nuvra::deserialize_value(); }

bool is_http(py::handle self) { return py::str(self.attr("protocol")).cast<std::string>() == "http"; }

std::string http_url(py::handle self) { return nuvra::hook_url(py::str(self.attr("address"))); }

// Opens the channel or session; waiting for the server is init's.
void connect(py::object self) {
  if (self.attr("_transport").is_none())
    self.attr("_transport") = nuvra::open_transport(py::str(self.attr("protocol")), self.attr("address"));
}

// The unary stub of one simulator RPC, made once per client.
py::object stub(py::object self, const char* rpc, const char* request, const char* response) {
  py::dict stubs = self.attr("_stubs");
  py::str key(rpc);
  if (stubs.contains(key)) return stubs[key];
  py::object made = self.attr("_transport").attr("unary_unary")(
      std::string("/brevantic.v1.Simulator/") + rpc, py::arg("request_serializer") = proto().attr(request).attr("SerializeToString"),
      py::arg("response_deserializer") = proto().attr(response).attr("FromString"));
  stubs[key] = made;
  return made;
}

void require_open(py::handle self) {
  if (self.attr("_transport").is_none()) nuvra::runtime_error("the simulator client is not initialised: await init() first");
}

nuvra::Task http_call(py::object self, std::string method, py::list args) {
  require_open(self);
  py::list params;
  for (py::handle a : args) params.append(serialize()(a));
  py::object result = co_await nuvra::post_hook_call(self.attr("_transport"), py::str(http_url(self)), method, params);
  co_return deserialize()(result);
}

py::object value_or_none(py::object message, const char* field) {
  if (!py::bool_(message.attr("HasField")(field))) return py::none();
  return deserialize()(message.attr(field));
}

nuvra::Task init(py::object self) {
  connect(self);
  if (!is_http(self)) co_await self.attr("_transport").attr("channel_ready")();
  co_return py::none();
}

nuvra::Task make(py::object self) {
  if (is_http(self)) {
    py::object spec = co_await http_call(self, "make", py::make_tuple(self.attr("env_id"), self.attr("env_init")));
    co_return spec;
  }
  require_open(self);
  py::object req = proto().attr("SimMakeRequest")(py::arg("run_id") = self.attr("run_id"),
                                                 py::arg("sim_id") = self.attr("sim_id"),
                                                 py::arg("env_id") = self.attr("env_id"),
                                                 py::arg("env_init") = serialize()(self.attr("env_init")));
  py::object reply = co_await nuvra::grpc_call(stub(self, "Make", "SimMakeRequest", "SimMakeResponse"), req);
  co_return value_or_none(reply, "spec");
}

nuvra::Task space(py::object self, const char* rpc, const char* method) {
  if (is_http(self)) {
    py::object value = co_await http_call(self, method, py::list());
    co_return value;
  }
  require_open(self);
  py::object reply = co_await nuvra::grpc_call(stub(self, rpc, "SimEmpty", "SimSpaceResponse"), proto().attr("SimEmpty")());
  co_return deserialize()(reply.attr("space"));
}

nuvra::Task sample(py::object self) {
  if (is_http(self)) {
    py::object value = co_await http_call(self, "action_space_sample", py::list());
    if (!py::isinstance<py::list>(value)) value = py::list(py::make_tuple(value));
    co_return value;
  }
  require_open(self);
  py::object reply = co_await nuvra::grpc_call(
      stub(self, "ActionSpaceSample", "SimEmpty", "SimActionSampleResponse"), proto().attr("SimEmpty")());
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
  py::object reply =
      co_await nuvra::grpc_call(stub(self, "Reset", "SimEmpty", "SimResetResponse"), proto().attr("SimEmpty")());
  co_return py::make_tuple(value_or_none(reply, "observation"), value_or_none(reply, "info"));
}

nuvra::Task step(py::object self, py::object action) {
  if (is_http(self)) {
    py::object value = co_await http_call(self, "step", py::make_tuple(action));
    co_return py::tuple(value);
  }
  require_open(self);
  py::object req = proto().attr("SimStepRequest")(py::arg("action") = serialize()(action));
  py::object reply = co_await nuvra::grpc_call(stub(self, "Step", "SimStepRequest", "SimStepResponse"), req);
  co_return py::make_tuple(value_or_none(reply, "observation"), reply.attr("reward"), reply.attr("terminated"),
                           reply.attr("truncated"), value_or_none(reply, "info"));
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
  py::object reply = co_await nuvra::grpc_call(
      stub(self, rpc, has_arg ? "SimValue" : "SimEmpty", has_result ? "SimValue" : "SimEmpty"), req);
  co_return has_result ? value_or_none(reply, "value") : py::none();
}

nuvra::Task disconnect(py::object self) {
  py::object transport = self.attr("_transport");
  self.attr("_transport") = py::none();
  self.attr("_stubs") = py::dict();
  if (!transport.is_none()) co_await transport.attr("close")();
  co_return py::none();
}

void construct(py::object self, py::object run_id, py::object sim_id, py::object env_id, py::object address,
               py::object env_init, py::object protocol) {
  std::string kind = py::str(protocol);
  if (kind != "grpc" && kind != "http") nuvra::value_error("protocol must be 'grpc' or 'http', not '" + kind + "'");
  self.attr("run_id") = run_id;
  self.attr("sim_id") = sim_id;
  self.attr("env_id") = env_id;
  self.attr("address") = address;
  self.attr("env_init") = env_init.is_none() ? py::dict() : env_init;
  self.attr("protocol") = protocol;
  self.attr("_transport") = py::none();
  self.attr("_stubs") = py::dict();
}

py::object make_client(py::object run_id, py::object sim_id, py::object env_id, py::object address,
                       py::object env_init, py::object protocol, py::object init_client) {
  py::object client = nuvra::import("nuvra_core.networking.sim.client", "Client")(run_id, sim_id, env_id, address,
                                                                                 env_init, protocol);
  // Opening needs the caller's loop; without one, init() opens it.
  bool loop_running = !py::object(nuvra::import("asyncio", "_get_running_loop")()).is_none();
  if (py::bool_(init_client) && loop_running) connect(client);
  return client;
}

}  // namespace

NUVRA_MODULE(client, m) {
  m.doc() = "The simulator client.";
  nuvra::Class(m, "Client")
      .doc("A client of one simulator server; every operation is awaited, init() first.")
      .init({"self", "run_id", "sim_id", "env_id", "address", "env_init=None", "protocol='grpc'"}, construct)
      .method("init", {"self"}, init)
      .method("make", {"self"}, make)
      .method("sensor_space_info", {"self"}, [](py::object self) { return space(self, "SensorSpaceInfo", "sensor_space_info"); })
      .method("action_space_info", {"self"}, [](py::object self) { return space(self, "ActionSpaceInfo", "action_space_info"); })
      .method("action_space_sample", {"self"}, sample)
      .method("reset", {"self"}, reset)
      .method("step", {"self", "action"}, step)
      .method("close", {"self"}, [](py::object self) { return value_call(self, "Close", "close", py::none(), false, false); })
      .method("set_scenario", {"self", "scenario"}, [](py::object self, py::object scenario) {
        return value_call(self, "SetScenario", "set_scenario", scenario, true, false);
      })
      .method("get_scenario", {"self"}, [](py::object self) { return value_call(self, "GetScenario", "get_scenario", py::none(), false, true); })
      .method("get_render", {"self", "render_mode"}, [](py::object self, py::object mode) {
        return value_call(self, "GetRender", "get_render", mode, true, true);
      })
      .method("get_mappings", {"self"}, [](py::object self) { return value_call(self, "GetMappings", "get_mappings", py::none(), false, true); })
      .method("disconnect", {"self"}, disconnect)
      .build();
  nuvra::def(m, "make",
             {"run_id", "sim_id", "env_id", "address", "env_init=None", "protocol='grpc'", "init_client=True"},
             make_client, "Returns a Client at once; with init_client and a running loop its transport is opened.");
}
