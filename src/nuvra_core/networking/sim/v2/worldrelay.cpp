// nuvra_core.networking.sim.v2.worldrelay: the simulator node of the event streams. One
// SimComponent per simulator id; every request of the input stream answered on the output stream.
#include "nuvra_core/networking/sim/v2/worldrelay.h"

#include <string_view>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/text.h"
#include "runtime/traced_log.h"
#include "runtime/truth.h"
#include "runtime/walks.h"

namespace worldrelay {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.sim.v2.worldrelay");
  return l;
}

py::dict error_reply(const std::string& error, py::handle message) {
  py::dict reply;
  reply["type"] = "error";
  reply["error"] = error;
  reply["message_id"] = message.attr("message_id");
  return reply;
}

// The failure's line with its traceback, to the log: a stop that cuts a call (the simulator gone
// under a Ctrl-C) is told in the log's handlers, never printed on the terminal past them.
void log_failure(const std::string& text, const py::error_already_set& e) {
  nuvra::log_error_with_traceback(log().object(), text, e);
}

namespace {

py::module_ self_module() { return py::module_::import("nuvra_core.networking.sim.v2.worldrelay"); }

bool non_empty_text(py::handle value) { return py::isinstance<py::str>(value) && py::len(value) > 0; }

void construct(py::object self, py::object env_init, py::object redis_url, py::object input_topic,
               py::object output_topic, py::object consumer_group, py::object consumer_name,
               py::object processor_idle_timeout, py::object assigned_sim_id, py::object scale_via_cluster,
               py::object max_in_flight_messages) {
  nuvra::require_type_or_none(env_init, &PyDict_Type, "env_init");
  nuvra::require_type(redis_url, &PyUnicode_Type, "redis_url");
  nuvra::require_type(input_topic, &PyUnicode_Type, "input_topic");
  nuvra::require_type(output_topic, &PyUnicode_Type, "output_topic");
  nuvra::require_type(consumer_group, &PyUnicode_Type, "consumer_group");
  nuvra::require_type_or_none(consumer_name, &PyUnicode_Type, "consumer_name");
  const long idle = nuvra::whole_number(processor_idle_timeout, "processor_idle_timeout");
  nuvra::require_type_or_none(assigned_sim_id, &PyUnicode_Type, "assigned_sim_id");
  const long in_flight = nuvra::whole_number(max_in_flight_messages, "max_in_flight_messages");
  py::object group = consumer_group;
  // The group is named in full: a bounded echo would cut a long name and join another group.
  if (non_empty_text(assigned_sim_id))
    group = py::str(nuvra::name_text(consumer_group, "consumer_group") + "-" +
                    nuvra::name_text(assigned_sim_id, "assigned_sim_id"));
  self_module().attr("EventBase").attr("__init__")(
      self, py::arg("redis_url") = redis_url, py::arg("input_topic") = input_topic,
      py::arg("output_topic") = output_topic, py::arg("consumer_group") = group,
      py::arg("consumer_name") = consumer_name, py::arg("processor_idle_timeout") = idle,
      py::arg("max_in_flight_messages") = in_flight);
  self.attr("env_init") = (!env_init.is_none() && nuvra::truth(env_init)) ? env_init : py::dict();
  self.attr("scale_via_cluster") = nuvra::truth(scale_via_cluster);
  self.attr("assigned_sim_id") = assigned_sim_id;
  self.attr("worldparts") = py::dict();
  self.attr("sim_done_state") = py::dict();
  self.attr("_is_initialized") = false;
  self.attr("_current_episode_id") = py::none();
  self.attr("_episode_step") = 0;
  // Episodes are per simulator; the two fields above show the last one handled.
  self.attr("_episode_ids") = py::dict();
  self.attr("_episode_steps") = py::dict();
}

nuvra::Task get_or_create_worldpart(py::object self, py::object sim_id) {
  nuvra::require_type(sim_id, &PyUnicode_Type, "sim_id");
  py::dict parts = self.attr("worldparts");
  if (parts.contains(sim_id)) co_return py::object(parts[sim_id]);
  py::object part = self_module().attr("SimComponent")(py::arg("sim_id") = sim_id, py::arg("env_init") = self.attr("env_init"));
  std::exception_ptr escaped;
  try {
    co_await part.attr("init")();
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  // A component that failed to come up gives back its container or broker allocation.
  if (escaped) {
    co_await part.attr("close")();
    std::rethrow_exception(escaped);
  }
  parts[sim_id] = part;
  log().debug("Created new sim component for sim_id: " + nuvra::echo_text(sim_id));
  co_return part;
}

nuvra::Task init(py::object self) {
  self.attr("_is_initialized") = true;
  py::object assigned = self.attr("assigned_sim_id");
  if (non_empty_text(assigned)) co_await self.attr("_get_or_create_worldpart")(assigned);
  log().debug("EventSimProcessor initialized");
  co_return py::none();
}

enum class Kind { kMake, kReset, kStep, kQuery, kError, kUnknown };

struct Route {
  std::string_view type;
  Kind kind;
  const char* handler;
};

constexpr Route kRoutes[] = {
    {"make", Kind::kMake, "_handle_make_request"},
    {"reset", Kind::kReset, "_handle_reset_request"},
    {"step", Kind::kStep, "_handle_step_request"},
    {"sensor_space_info", Kind::kQuery, "_handle_sensor_space_info_request"},
    {"action_space_info", Kind::kQuery, "_handle_action_space_info_request"},
    {"action_space_sample", Kind::kQuery, "_handle_action_space_sample_request"},
    {"set_scenario", Kind::kQuery, "_handle_set_scenario_request"},
    {"get_scenario", Kind::kQuery, "_handle_get_scenario_request"},
    {"get_render", Kind::kQuery, "_handle_get_render_request"},
    {"close", Kind::kQuery, "_handle_close_request"},
    {"error", Kind::kError, nullptr},
};

const Route* route_of(py::handle type) {
  if (!py::isinstance<py::str>(type)) return nullptr;
  const std::string name = nuvra::str_text(type);
  for (const Route& r : kRoutes)
    if (r.type == name) return &r;
  return nullptr;
}

py::object resolve_sim_id(py::handle data, py::handle message) {
  py::object given = data.attr("get")("sim_id");
  if (nuvra::truth(given)) return given;
  py::object unique = message.attr("unique_id");
  if (nuvra::truth(unique)) return unique;
  return py::str("default");
}

py::dict step_reply(py::object self, py::object result, py::object sim_id, py::object episode_id, py::handle data,
                    py::handle message) {
  py::dict reply;
  reply["type"] = "step";
  reply["result"] = result;
  reply["sim_id"] = sim_id;
  reply["episode_id"] = episode_id;
  reply["request_id"] = data.attr("get")("request_id");
  reply["message_id"] = message.attr("message_id");
  reply["correlation_id"] = message.attr("correlation_id");
  reply["episode_step"] = self.attr("_episode_step");
  return reply;
}

nuvra::Task dispatch(py::object self, py::object message) {
  if (!nuvra::truth(self.attr("_is_initialized"))) {
    log().warning("EventSimProcessor not initialized, skipping message");
    co_return py::none();
  }
  py::object data = message.attr("data");
  py::object type = data.attr("get")("type");
  const std::string message_id = nuvra::echo_text(message.attr("message_id"));
  if (type.is_none()) {
    log().debug("[EventSimProcessor] Skipping message without type field: " + message_id);
    co_return py::none();
  }
  if (log().enabled(10))
    log().debug("[EventSimProcessor] Received message on sim_input: type=" + nuvra::echo_text(type) + ", message_id=" + message_id);
  py::object sim_id = resolve_sim_id(data, message);
  py::object assigned = self.attr("assigned_sim_id");
  if (non_empty_text(assigned) && !sim_id.equal(assigned)) {
    log().debug("[EventSimProcessor] Ignoring message for sim_id=" + nuvra::echo_text(sim_id) + " (assigned=" + nuvra::echo_text(assigned) + ")");
    co_return py::none();
  }
  // "error" and unknown types are answered without creating (or starting) a simulator.
  const Route* route = route_of(type);
  if (route && route->kind == Kind::kError) {
    log().debug("[EventSimProcessor] Received error message: " + nuvra::echo_text(data.attr("get")("error", "Unknown error")));
    co_return py::none();
  }
  if (!route) {
    log().warning("Unknown request type: " + nuvra::echo_text(type));
    co_return error_reply("Unknown request type: " + nuvra::echo_text(type), message);
  }
  py::object part = co_await self.attr("_get_or_create_worldpart")(sim_id);
  if (route->kind == Kind::kReset) log().debug("[EventSimProcessor] Calling _handle_reset_request for sim_id: " + nuvra::echo_text(sim_id));
  py::object result = co_await self.attr(route->handler)(data, message, part);
  if (route->kind == Kind::kReset) {
    log().debug("[EventSimProcessor] Reset request processed for sim_id: " + nuvra::echo_text(sim_id));
    co_return step_reply(self, result, sim_id, self.attr("_current_episode_id"), data, message);
  }
  if (route->kind == Kind::kStep) {
    py::object given = data.attr("get")("episode_id");
    py::object episode = nuvra::truth(given) ? given : py::object(self.attr("_current_episode_id"));
    co_return step_reply(self, result, sim_id, episode, data, message);
  }
  co_return result;
}

nuvra::Task process_message(py::object self, py::object message) {
  std::string failure;
  try {
    py::object reply = co_await dispatch(self, message);
    co_return reply;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::echo_text(e.value());
    log_failure("Error processing message " + nuvra::echo_text(message.attr("message_id")) + ": " + failure, e);
  }
  co_return error_reply(failure, message);
}

py::list get_sim_ids(py::object self) {
  py::list ids;
  for (auto item : nuvra::dict_entries(self.attr("worldparts"))) {
    py::object id = item.second.attr("get_sim_id")();
    if (!id.is_none()) ids.append(id);
  }
  return ids;
}

py::object get_worldpart_for_sim_id(py::object self, py::object sim_id) {
  nuvra::require_type(sim_id, &PyUnicode_Type, "sim_id");
  return self.attr("worldparts").attr("get")(sim_id);
}

}  // namespace
}  // namespace worldrelay

NUVRA_MODULE(worldrelay, m) {
  using namespace worldrelay;
  m.doc() = "EventSimProcessor: the simulator node of the event streams.";
  py::module_ tidecore = py::module_::import("nuvra_core.networking.tidecore");
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")("nuvra_core.networking.sim.v2.worldrelay");
  m.attr("logger_util") = py::module_::import("nuvra_core.utils.logger");
  m.attr("EventBase") = tidecore.attr("EventBase");
  m.attr("EventMessage") = tidecore.attr("EventMessage");
  m.attr("SimComponent") = nuvra::import("nuvra_core.networking.sim.v2.worldpart", "SimComponent");
  for (const char* name : {"DEFAULT_REDIS_URL", "SIM_INPUT_TOPIC", "SIM_OUTPUT_TOPIC", "SIM_CONSUMER_GROUP"})
    m.attr(name) = tidecore.attr(name);

  nuvra::Class c(m, "EventSimProcessor", {tidecore.attr("EventBase")});
  c.doc("Reads simulator requests, keeps one SimComponent per simulator id and answers every request; "
        "the done lock, episode id and step counter are kept per simulator.")
      .init({"self", "env_init=None", "redis_url=DEFAULT_REDIS_URL", "input_topic=SIM_INPUT_TOPIC",
             "output_topic=SIM_OUTPUT_TOPIC", "consumer_group=SIM_CONSUMER_GROUP", "consumer_name=None",
             "processor_idle_timeout=300", "assigned_sim_id=None", "scale_via_cluster=False",
             "max_in_flight_messages=256"},
            construct)
      .method("init", {"self"}, init)
      .method("_get_or_create_worldpart", {"self", "sim_id"}, get_or_create_worldpart)
      .method("process_message", {"self", "message"}, process_message)
      .method("get_name", {"self"}, [](py::object) { return py::str("EventSimProcessor"); })
      .method("get_sim_count", {"self"}, [](py::object self) { return py::len(self.attr("worldparts")); })
      .method("get_sim_ids", {"self"}, get_sim_ids)
      .method("get_worldpart_for_sim_id", {"self", "sim_id"}, get_worldpart_for_sim_id)
      .method("get_all_worldparts", {"self"}, [](py::object self) { return self.attr("worldparts").attr("copy")(); })
      .method("is_initialized", {"self"}, [](py::object self) { return self.attr("_is_initialized"); });
  add_handlers(c);
  // Before init the stream loop must still get its silent drop, and the accessors report the
  // empty processor; reset alone acts on simulators.
  py::object guard = nuvra::import("nuvra_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
  m.attr("EventSimProcessor") =
      guard(c.build(), py::arg("exclude") = py::make_tuple("process_message", "get_name", "get_sim_count",
                                                          "get_sim_ids", "get_worldpart_for_sim_id",
                                                          "get_all_worldparts", "is_compute_done"));
}
