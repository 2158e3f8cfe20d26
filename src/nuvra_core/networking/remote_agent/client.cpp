// nuvra_core.networking.remote_agent.client: the client of a remote-agent server, over gRPC or HTTP.
#include <string>
#include <vector>

#include "runtime/module.h"
#include "runtime/restarts.h"
#include "runtime/hookservice.h"
#include "runtime/serving.h"

namespace {

struct Rpc {
  const char* method;
  const char* rpc;
  const char* request;
  const char* response;
  std::vector<const char*> params;  // also the request's fields, except for make
  const char* result;               // the response field, or none
};

const std::vector<Rpc>& rpcs() {
  static const std::vector<Rpc> table = {
      {"reset", "Reset", "RemoteAgentResetRequest", "RemoteAgentResetResponse", {}, nullptr},
      {"close", "Close", "RemoteAgentCloseRequest", "RemoteAgentCloseResponse", {}, nullptr},
      {"compute_reward", "ComputeReward", "ComputeRewardRequest", "ComputeRewardResponse",
       {"transformed_sensors", "action", "sim_reward"}, "reward"},
      {"compute_action_mask", "ComputeActionMask", "ComputeActionMaskRequest", "ComputeActionMaskResponse",
       {"transformed_sensors", "action"}, "action_mask"},
      {"compute_success_criteria", "ComputeSuccessCriteria", "ComputeSuccessCriteriaRequest",
       "ComputeSuccessCriteriaResponse", {"transformed_sensors", "action"}, "success_criteria"},
      {"compute_termination", "ComputeTermination", "ComputeTerminationRequest", "ComputeTerminationResponse",
       {"transformed_sensors", "action"}, "termination"},
      {"transform_sensors", "TransformSensors", "TransformSensorRequest", "TransformSensorResponse",
       {"transformed_sensors", "action"}, "transformed_sensors"},
      {"transform_action", "TransformAction", "TransformActionRequest", "TransformActionResponse",
       {"transformed_sensors", "action"}, "transformed_action"},
      {"filtered_sensor_space", "FilteredSensorSpace", "FilteredSensorSpaceRequest", "FilteredSensorSpaceResponse", {},
       "filtered_sensors"},
      {"get_custom_action_space", "GetCustomActionSpace", "GetCustomActionSpaceRequest",
       "GetCustomActionSpaceResponse", {}, "action_space"},
  };
  return table;
}

py::object proto() { return nuvra::wire_messages(); }
py::object serialize() { return nuvra::serialize_value(); }
py::object deserialize() { return nuvra::deserialize_value(); }

bool is_http(py::handle self) { return nuvra::str_text(self.attr("protocol")) == "http"; }

std::string http_url(py::handle self) { return nuvra::hook_url(py::str(self.attr("address"))); }

void require_open(py::handle self) { nuvra::require_client_open(self, "remote-agent"); }

// One unary call on the server this client made: None when it restarted since its make.
nuvra::Task unary(py::object self, std::string rpc, py::object request, const char* response, bool making) {
  py::object stub = self.attr("_transport").attr("unary_unary")(
      "/brevantic.v1.RemoteAgent/" + rpc, py::arg("request_serializer") = request.attr("SerializeToString"),
      py::arg("response_deserializer") = proto().attr(response).attr("FromString"));
  py::object reply = co_await nuvra::grpc_call_made(self, stub, request, making);
  co_return reply;
}

nuvra::Task make(py::object self);

// A server that restarted since its make is made again (its remote_url), then asked again; a
// close ends the session, and the restarted server holds none: nothing to close.
nuvra::Task once_more(py::object self, const Rpc* rpc, py::list values) {
  if (std::string_view(rpc->method) == "close") co_return py::none();
  co_await make(self);
  nuvra::import("logging", "getLogger")("nuvra_core.networking.remote_agent.client")
      .attr("warning")(nuvra::remade_line(self, "remote-agent"));
  py::object reply;
  if (is_http(self)) {
    reply = co_await nuvra::http_call_made(self, py::str(http_url(self)), rpc->method, values, false);
  } else {
    py::object request = proto().attr(rpc->request)();
    for (size_t i = 0; i < rpc->params.size(); ++i) request.attr(rpc->params[i]).attr("CopyFrom")(values[i]);
    reply = co_await unary(self, rpc->rpc, request, rpc->response, false);
  }
  if (reply.is_none()) nuvra::raise_restarted_during(self, "remote-agent", rpc->method);
  co_return reply;
}

nuvra::Task call(py::object self, const Rpc* rpc, py::tuple args) {
  require_open(self);
  py::list values;
  for (py::handle a : args) values.append(serialize()(a));
  if (is_http(self)) {
    py::object result = co_await nuvra::http_call_made(self, py::str(http_url(self)), rpc->method, values, false);
    if (result.is_none()) result = co_await once_more(self, rpc, values);
    if (result.is_none()) co_return py::none();  // a close the restarted server had nothing for
    co_return deserialize()(result);
  }
  py::object request = proto().attr(rpc->request)();
  for (size_t i = 0; i < rpc->params.size(); ++i) request.attr(rpc->params[i]).attr("CopyFrom")(values[i]);
  py::object reply = co_await unary(self, rpc->rpc, request, rpc->response, false);
  if (reply.is_none()) reply = co_await once_more(self, rpc, values);
  if (rpc->result == nullptr) co_return py::none();
  py::object field = reply.attr(rpc->result);
  if (!nuvra::has_attr(field, "DESCRIPTOR")) co_return field;  // a plain flag
  if (!py::bool_(reply.attr("HasField")(rpc->result))) co_return py::none();
  co_return deserialize()(field);
}

nuvra::Task make(py::object self) {
  require_open(self);
  if (is_http(self)) {
    py::list values;
    values.append(serialize()(self.attr("remote_url")));
    co_await nuvra::http_call_made(self, py::str(http_url(self)), "make", values, true);
    co_return py::none();
  }
  py::object request = proto().attr("RemoteAgentMakeRequest")(py::arg("remote_url") = self.attr("remote_url"));
  co_await unary(self, "Make", request, "RemoteAgentMakeResponse", true);
  co_return py::none();
}


py::object make_client(py::object run_id, py::object sim_id, py::object env_id, py::object address,
                       py::object remote_url, py::object version, py::object env_init, py::object protocol,
                       py::object init_client) {
  py::object client = nuvra::import("nuvra_core.networking.remote_agent.client", "Client")(
      run_id, sim_id, env_id, address, remote_url, version, env_init, protocol);
  if (py::bool_(init_client) && nuvra::loop_running()) nuvra::open_client_transport(client);
  return client;
}

}  // namespace

NUVRA_MODULE(client, m) {
  m.doc() = "The remote-agent client.";
  nuvra::Class cls(m, "Client");
  cls.doc("A client of one remote-agent server; await init() before the first call.")
      .init({"self", "run_id", "sim_id", "env_id", "address", "remote_url=''", "version=None", "env_init=None",
             "protocol='grpc'"},
            nuvra::init_component_client)
      .method("init", {"self", "timeout: float = 30.0"}, nuvra::client_ready)
      .method("make", {"self"}, make)
      .method("disconnect", {"self"}, nuvra::close_client_transport);
  for (const Rpc& r : rpcs()) {
    const Rpc* rpc = &r;
    std::vector<std::string> params = {"self"};
    for (const char* p : r.params) params.emplace_back(p == std::string("transformed_sensors") && std::string(r.method) == "transform_sensors" ? "sensors" : p);
    if (r.params.empty())
      cls.method(r.method, params, [rpc](py::object self) { return call(self, rpc, py::tuple()); });
    else if (r.params.size() == 2)
      cls.method(r.method, params, [rpc](py::object self, py::object a, py::object b) {
        return call(self, rpc, py::make_tuple(a, b));
      });
    else
      cls.method(r.method, params, [rpc](py::object self, py::object a, py::object b, py::object c) {
        return call(self, rpc, py::make_tuple(a, b, c));
      });
  }
  cls.build();
  nuvra::def(m, "make",
             {"run_id", "sim_id", "env_id", "address", "remote_url=''", "version=None", "env_init=None",
              "protocol='grpc'", "init_client=True"},
             make_client, "Returns a Client at once; with init_client and a running loop its transport is opened.");
}
