// nuvra_core.networking.remote_controller.v2.helmrelay: the controller node of the event
// architecture. A programmed controller's action, success and termination hooks and episode
// resets, served to an episode manager on the controller streams, one component per unique id.
#include <optional>
#include <string>

#include "runtime/text.h"
#include "runtime/argcheck.h"
#include "runtime/episodes.h"
#include "runtime/module.h"
#include "runtime/quiet_ids.h"
#include "runtime/stdlog.h"
#include "runtime/truth.h"
#include "runtime/walks.h"

using namespace pybind11::literals;

namespace {

const nuvra::StdLogger& logger() {
  static const nuvra::StdLogger l("nuvra_core.networking.remote_controller.v2.helmrelay");
  return l;
}
void info(const std::string& line) { logger().object().attr("info")(line); }
void warning(const std::string& line) { logger().object().attr("warning")(line); }
void error(const std::string& line) { logger().object().attr("error")(line); }

bool non_empty_text(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

py::dict error_reply(const std::string& failure, py::handle message) {
  return py::dict("type"_a = "error", "error"_a = failure, "message_id"_a = message.attr("message_id"));
}

void require_unique_id(const char* function, py::handle unique_id) {
  nuvra::require_type(unique_id, &PyUnicode_Type, "unique_id", function);
}

void construct(py::object self, py::object context, py::object component_cls, py::object redis_url,
               py::object input_topic, py::object output_topic, py::object consumer_group, py::object consumer_name,
               py::object processor_idle_timeout) {
  constexpr const char* kWho = "EventControllerProcessor";
  nuvra::require_instance(context, nuvra::import("nuvra_core.networking.config.brainrelayframe", "AgentProcessorContext"),
                          "context", kWho);
  if (!PyType_Check(component_cls.ptr()))
    nuvra::argument_type_error(kWho, "controller_component_cls", "a class", component_cls);
  nuvra::require_type(redis_url, &PyUnicode_Type, "redis_url", kWho);
  nuvra::require_type(input_topic, &PyUnicode_Type, "input_topic", kWho);
  nuvra::require_type(output_topic, &PyUnicode_Type, "output_topic", kWho);
  nuvra::require_type(consumer_group, &PyUnicode_Type, "consumer_group", kWho);
  nuvra::require_type_or_none(consumer_name, &PyUnicode_Type, "consumer_name", kWho);
  const long idle = nuvra::whole_number(processor_idle_timeout, "processor_idle_timeout");
  nuvra::import("nuvra_core.networking.tidecore", "EventBase")
      .attr("__init__")(self, "redis_url"_a = redis_url, "input_topic"_a = input_topic,
                        "output_topic"_a = output_topic, "consumer_group"_a = consumer_group,
                        "consumer_name"_a = consumer_name, "processor_idle_timeout"_a = idle);
  self.attr("context") = context;
  self.attr("controller_component_cls") = component_cls;
  self.attr("controller_components") = py::dict();
  self.attr("_is_initialized") = false;
  self.attr("_current_episode") = py::none();
}

// The served controller's name; none while the context names no agent.
py::object controller_name(py::object self) {
  py::object agent = self.attr("context").attr("agent");
  return agent.is_none() ? py::object(py::none()) : agent.attr("get_name")();
}

nuvra::Task init(py::object self) {
  self.attr("_is_initialized") = true;
  info("EventControllerProcessor initialized for controller: " + nuvra::str_text(controller_name(self)));
  co_return py::none();
}

py::object release_component(py::handle self, py::handle unique_id) {
  py::list components;
  py::object component = self.attr("controller_components").attr("pop")(unique_id, py::none());
  if (!component.is_none()) components.append(component);
  return components;
}

// An id's component goes once the id is quiet; a later request makes a new one.
const nuvra::QuietIdRule& component_rule() {
  static const nuvra::QuietIdRule rule{"EventControllerProcessor", &logger, &release_component, "close"};
  return rule;
}

nuvra::Task get_or_create(py::object self, py::object unique_id) {
  require_unique_id("_get_or_create_controller_component", unique_id);
  nuvra::touch_id(self, unique_id, component_rule());
  py::dict components = self.attr("controller_components");
  if (components.contains(unique_id)) co_return py::object(components[unique_id]);
  py::object component = self.attr("controller_component_cls")(self.attr("context"));
  co_await component.attr("init")();
  components[unique_id] = component;
  info("Created new controller component for unique ID: " + nuvra::echo_text(unique_id));
  co_return component;
}

// The three compute requests: one procedure, their texts apart.
struct Compute {
  const char* type;
  const char* handler;
  const char* call;
  bool needs_action;
};
constexpr Compute kComputes[] = {
    {"compute_action", "_handle_compute_action_request", "compute_action", false},
    {"compute_success_criteria", "_handle_compute_success_criteria_request", "compute_success_criteria", true},
    {"compute_termination", "_handle_compute_termination_request", "compute_termination", true},
};

py::object episode_step_of(py::dict data) {
  if (data.contains("episode_step")) return data["episode_step"];
  if (data.contains("step_number")) return data["step_number"];
  return py::none();
}

nuvra::Task handle_compute(const Compute& kind, py::object self, py::object data, py::object message,
                           py::object component) {
  nuvra::require_instance(data, &PyDict_Type, "request_data", kind.handler);
  const std::string type = kind.type;
  std::optional<std::string> failure;
  try {
    py::dict d = py::reinterpret_borrow<py::dict>(data);
    py::object sensors = d.attr("get")("transformed_sensors"), action = d.attr("get")("action");
    if (sensors.is_none()) nuvra::value_error("transformed_sensors is required for " + type + " request");
    if (kind.needs_action && action.is_none()) nuvra::value_error("action is required for " + type + " request");
    py::object result = co_await component.attr(kind.call)(sensors, action);
    co_return py::dict("type"_a = type + "_response", "result"_a = result, "message_id"_a = message.attr("message_id"),
                       "correlation_id"_a = message.attr("correlation_id"), "episode_step"_a = episode_step_of(d));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::echo_text(e.value());
  }
  error("Error in " + type + " request: " + *failure);
  co_return error_reply(*failure, message);
}

nuvra::Task handle_reset(py::object self, py::object data, py::object message, py::object component) {
  nuvra::require_instance(data, &PyDict_Type, "request_data", "_handle_reset_request");
  std::optional<std::string> failure;
  try {
    co_await component.attr("reset")();
    py::object correlation = message.attr("correlation_id");
    py::object episode = non_empty_text(correlation) ? correlation : py::object(nuvra::fallback_episode_id());
    self.attr("_current_episode") = episode;
    co_return py::dict("type"_a = "reset_response", "episode_id"_a = episode,
                       "message_id"_a = message.attr("message_id"), "correlation_id"_a = correlation);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::echo_text(e.value());
  }
  error("Error in reset request: " + *failure);
  co_return error_reply(*failure, message);
}

const char* handler_of(py::handle type) {
  if (!PyUnicode_Check(type.ptr())) return nullptr;
  const std::string name = nuvra::str_text(type);
  for (const Compute& c : kComputes)
    if (name == c.type) return c.handler;
  return name == "reset" ? "_handle_reset_request" : nullptr;
}

nuvra::Task dispatch(py::object self, py::object message) {
  if (!nuvra::truth(self.attr("_is_initialized"))) {
    warning("EventControllerProcessor not initialized, skipping message");
    co_return py::none();
  }
  py::object unique = message.attr("unique_id");
  py::object unique_id = non_empty_text(unique) ? unique : py::str("default");
  py::object data = message.attr("data");
  py::object type = data.attr("get")("type", "compute_action");
  const char* handler = handler_of(type);
  // An unknown type is answered before any component exists: none is made for an id a writer names.
  if (handler == nullptr) {
    const std::string failure = "Unknown request type: " + nuvra::echo_text(type);
    warning(failure);
    co_return error_reply(failure, message);
  }
  nuvra::IdInUse in_use(self, unique_id, component_rule());
  py::object component = co_await self.attr("_get_or_create_controller_component")(unique_id);
  co_return co_await self.attr(handler)(data, message, component);
}

nuvra::Task process_message(py::object self, py::object message) {
  std::optional<std::string> failure;
  try {
    py::object reply = co_await dispatch(self, message);
    co_return reply;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::echo_text(e.value());
  }
  error("Error processing message " + nuvra::echo_text(message.attr("message_id")) + ": " + *failure);
  co_return error_reply(*failure, message);
}

nuvra::Task reset_all(py::object self) {
  for (py::handle component : py::list(self.attr("controller_components").attr("values")()))
    co_await component.attr("reset")();
  co_return py::none();
}

py::dict isolation_info(py::object self) {
  py::dict report;
  for (auto [key, component] : nuvra::dict_entries(self.attr("controller_components"))) {
    py::object controller = component.attr("controller");
    py::object name = nuvra::truth(controller) ? controller.attr("get_name")() : py::object(py::none());
    report[key] = py::dict("controller_name"_a = name, "is_initialized"_a = component.attr("is_initialized")());
  }
  return report;
}

void init_processor(py::module_& m, py::object base) {
  nuvra::Class c(m, "EventControllerProcessor", {base});
  c.doc("The controller node: serves a programmed controller's action, success-criteria and termination "
        "computations and episode resets, one controller component per unique id.");
  c.init({"self", "context", "controller_component_cls", "redis_url=DEFAULT_REDIS_URL",
          "input_topic=CONTROLLER_INPUT_TOPIC", "output_topic=CONTROLLER_OUTPUT_TOPIC",
          "consumer_group=CONTROLLER_CONSUMER_GROUP", "consumer_name=None", "processor_idle_timeout=300"},
         construct);
  c.method("init", {"self"}, init);
  c.method("_get_or_create_controller_component", {"self", "unique_id"}, get_or_create);
  c.method("process_message", {"self", "message"}, process_message);
  const std::vector<std::string> params = {"self", "request_data", "message", "controller_component"};
  for (const Compute& k : kComputes)
    c.method(k.handler, params, [&k](py::object self, py::object data, py::object message, py::object component) {
      return handle_compute(k, self, data, message, component);
    });
  c.method("_handle_reset_request", params, handle_reset);
  c.method("reset", {"self"}, reset_all);
  c.method("is_compute_done", {"self"}, [](py::object) -> nuvra::Task { co_return py::bool_(false); });
  c.method("get_name", {"self"},
           [](py::object self) { return py::str("EventControllerProcessor-" + nuvra::str_text(controller_name(self))); });
  c.method("get_controller_name", {"self"}, controller_name);
  c.method("get_controller_count", {"self"}, [](py::object self) { return py::len(self.attr("controller_components")); });
  c.method("get_controller_names", {"self"}, [](py::object self) {
    py::list names;
    for (py::handle component : py::list(self.attr("controller_components").attr("values")()))
      names.append(component.attr("get_controller_name")());
    return names;
  });
  c.method("get_controller_component_for_unique_id", {"self", "unique_id"}, [](py::object self, py::object unique_id) {
    require_unique_id("get_controller_component_for_unique_id", unique_id);
    return self.attr("controller_components").attr("get")(unique_id);
  });
  c.method("get_all_controller_components", {"self"},
           [](py::object self) { return self.attr("controller_components").attr("copy")(); });
  c.method("get_controller_isolation_info", {"self"}, isolation_info);
  c.method("is_initialized", {"self"}, [](py::object self) { return self.attr("_is_initialized"); });
  py::object guard = nuvra::import("nuvra_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
  // Both say what they do before init: drop the message with a warning, and answer false.
  m.attr("EventControllerProcessor") = guard(c.build(), "exclude"_a = py::make_tuple("process_message", "is_compute_done"));
}

}  // namespace

NUVRA_MODULE(helmrelay, m) {
  m.doc() = "EventControllerProcessor: the controller node of the event architecture.";
  m.attr("logger") = logger().object();
  py::module_ tidecore = py::module_::import("nuvra_core.networking.tidecore");
  for (const char* name : {"DEFAULT_REDIS_URL", "CONTROLLER_INPUT_TOPIC", "CONTROLLER_OUTPUT_TOPIC",
                           "CONTROLLER_CONSUMER_GROUP"})
    m.attr(name) = tidecore.attr(name);
  m.attr("EventBase") = tidecore.attr("EventBase");
  m.attr("AgentProcessorContext") =
      nuvra::import("nuvra_core.networking.config.brainrelayframe", "AgentProcessorContext");
  init_processor(m, tidecore.attr("EventBase"));
}
