// nuvra_core.networking.remote_perceptor.v2.sightrelay: the perceptor node of the event
// architecture. Between the simulator node and the agent node, it keeps one PerceptorComponent
// per session, runs its perceptors on every simulator step and forwards the enriched step.
#include "nuvra_core/networking/remote_perceptor/v2/sightrelay.h"

#include <optional>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/text.h"
#include "runtime/truth.h"

using namespace pybind11::literals;

namespace sightrelay {

constexpr const char* kModule = "nuvra_core.networking.remote_perceptor.v2.sightrelay";
constexpr double kLockPoll = 0.005;

const nuvra::StdLogger& logger() {
  static const nuvra::StdLogger l(kModule);
  return l;
}

bool debug_on() { return nuvra::truth(logger().object().attr("isEnabledFor")(kDebug)); }

bool non_empty_text(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

py::object session_key(py::handle message) {
  py::object unique = message.attr("unique_id");
  if (non_empty_text(unique)) return unique;
  py::object correlation = message.attr("correlation_id");
  if (non_empty_text(correlation)) return correlation;
  return py::str("default");
}

bool has_key(py::handle data, const char* key) {
  const int found = PySequence_Contains(data.ptr(), py::str(key).ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

py::object episode_step_of(py::handle data, py::handle fallback) {
  if (has_key(data, "episode_step")) return data[py::str("episode_step")];
  if (has_key(data, "step_number")) return data[py::str("step_number")];
  return py::reinterpret_borrow<py::object>(fallback);
}

py::dict error_reply(const std::string& error, py::handle message) {
  return py::dict("type"_a = "error", "error"_a = error, "message_id"_a = message.attr("message_id"));
}

py::object safe_keys(py::handle value) {
  static const auto& keys = nuvra::once(
      [] { return nuvra::import("nuvra_core.networking.remote_perceptor.v2.sightpart", "_safe_keys"); });
  return keys(value);
}

void require_request(const char* function, py::handle request_data) {
  nuvra::require_instance(request_data, &PyDict_Type, "request_data", function);
}

namespace {

void construct(py::object self, py::object sensors, py::object sightbodys, py::object redis_url,
               py::object input_topic, py::object output_topic, py::object consumer_group, py::object consumer_name,
               py::object processor_idle_timeout, py::object assigned_sim_id, py::object connection_urls,
               py::object scale_via_cluster, py::object max_in_flight_messages) {
  constexpr const char* kWho = "EventPerceptorProcessor";
  nuvra::require_type_or_none(sensors, &PyList_Type, "sensors", kWho);
  nuvra::require_type_or_none(sightbodys, &PyList_Type, "sightbodys", kWho);
  nuvra::require_type(redis_url, &PyUnicode_Type, "redis_url", kWho);
  nuvra::require_type(input_topic, &PyUnicode_Type, "input_topic", kWho);
  nuvra::require_type(output_topic, &PyUnicode_Type, "output_topic", kWho);
  nuvra::require_type(consumer_group, &PyUnicode_Type, "consumer_group", kWho);
  nuvra::require_type_or_none(consumer_name, &PyUnicode_Type, "consumer_name", kWho);
  nuvra::require_type(processor_idle_timeout, &PyLong_Type, "processor_idle_timeout", kWho);
  nuvra::require_type_or_none(assigned_sim_id, &PyUnicode_Type, "assigned_sim_id", kWho);
  nuvra::require_type_or_none(connection_urls, &PyDict_Type, "connection_urls", kWho);
  nuvra::require_type_or_none(max_in_flight_messages, &PyLong_Type, "max_in_flight_messages", kWho);
  // Refused as the base refuses it: this processor keeps its own.
  if (!max_in_flight_messages.is_none()) {
    const long in_flight = nuvra::whole_number(max_in_flight_messages, "max_in_flight_messages");
    if (in_flight < 1)
      nuvra::value_error("max_in_flight_messages must be at least 1, not " + std::to_string(in_flight));
  }
  py::object group = consumer_group;
  if (non_empty_text(assigned_sim_id)) {
    group = consumer_group + py::str("-") + assigned_sim_id;  // Python text: nothing to convert
    log(kDebug, "[EventPerceptorProcessor] Assigned to sim '%s', consumer group: %s", assigned_sim_id, group);
  }
  nuvra::import("nuvra_core.networking.tidecore", "EventBase")
      .attr("__init__")(self, "redis_url"_a = redis_url, "input_topic"_a = input_topic,
                        "output_topic"_a = output_topic, "consumer_group"_a = group,
                        "consumer_name"_a = consumer_name, "processor_idle_timeout"_a = processor_idle_timeout);
  self.attr("assigned_sim_id") = assigned_sim_id;
  self.attr("sightbodys") = (sightbodys.is_none() || py::len(sightbodys) == 0) ? py::list() : sightbodys;
  py::list converted;
  if (!sensors.is_none()) {
    py::object schema = nuvra::import("nuvra_core.orchestration.sensors.sensor", "SensorSchema");
    for (py::handle s : sensors) converted.append(schema.attr("from_json")(s));
  }
  self.attr("sensors") = converted;
  self.attr("connection_urls") = connection_urls.is_none() ? py::dict() : connection_urls.attr("copy")();
  self.attr("scale_via_cluster") = nuvra::truth(scale_via_cluster);
  self.attr("max_in_flight_messages") = max_in_flight_messages;
  self.attr("sightparts") = py::dict();
  self.attr("_sightpart_lock") = nuvra::import("threading", "Lock")();
  self.attr("_current_episode_per_session") = py::dict();
  self.attr("_is_initialized") = false;
}

nuvra::Task init(py::object self) {
  self.attr("_is_initialized") = true;
  logger().object().attr("debug")("EventPerceptorProcessor initialized with " +
                                  std::to_string(py::len(self.attr("sightbodys"))) + " perceptors");
  co_return py::none();
}

// The lock is a thread lock, taken without blocking the loop: other coroutines of this loop run
// while a creator (of this loop or another thread's) awaits a new component's init.
nuvra::Task acquire(py::object lock) {
  static const auto& sleep = nuvra::once([] { return nuvra::import("asyncio", "sleep"); });
  while (!nuvra::truth(lock.attr("acquire")(false))) co_await sleep(kLockPoll);
  co_return py::none();
}

nuvra::Task create_under_lock(py::object self, py::object key) {
  py::dict parts = self.attr("sightparts");
  if (parts.contains(key)) co_return py::none();
  py::object part = nuvra::import("nuvra_core.networking.remote_perceptor.v2.sightpart", "PerceptorComponent")(
      "sightbodys"_a = self.attr("sightbodys"), "sensors"_a = self.attr("sensors"), "unique_id"_a = key,
      "connection_urls"_a = self.attr("connection_urls"), "scale_via_cluster"_a = self.attr("scale_via_cluster"));
  co_await part.attr("init")();
  parts[key] = part;
  log(kDebug, "Created perceptor component for unique_id=%s", key);
  co_return py::none();
}

nuvra::Task get_or_create_sightpart(py::object self, py::object unique_id) {
  nuvra::require_instance(unique_id, &PyUnicode_Type, "unique_id", "get_or_create_sightpart");
  nuvra::touch_id(self, unique_id, session_rule());
  py::dict parts = self.attr("sightparts");
  PyObject* found = PyDict_GetItemWithError(parts.ptr(), unique_id.ptr());
  if (found != nullptr) co_return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object lock = self.attr("_sightpart_lock");
  co_await acquire(lock);
  std::exception_ptr escaped;
  try {
    co_await create_under_lock(self, unique_id);
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  lock.attr("release")();
  if (escaped) std::rethrow_exception(escaped);
  co_return py::object(parts[unique_id]);
}

enum class Route { kPerceive, kStep, kReset, kUnknown };

Route route_of(py::handle type) {
  if (!PyUnicode_Check(type.ptr())) return Route::kUnknown;
  const std::string name = nuvra::str_text(type);
  if (name == "perceive") return Route::kPerceive;
  if (name == "step") return Route::kStep;
  if (name == "reset") return Route::kReset;
  return Route::kUnknown;
}

nuvra::Task new_episode_check(py::object self, py::object data, py::object key, py::object part) {
  py::object episode = data.attr("get")("episode_id");
  if (!nuvra::truth(episode)) co_return py::none();
  py::dict table = self.attr("_current_episode_per_session");
  py::object previous = table.attr("get")(key);
  if (!previous.is_none() && !previous.equal(episode)) {
    if (debug_on())
      logger().object().attr("debug")("New episode detected on session " + nuvra::echo_text(key) + ": " +
                                      nuvra::echo_text(previous) + " → " + nuvra::echo_text(episode) +
                                      ", resetting perceptor");
    co_await part.attr("reset")();
  }
  table[key] = episode;
  co_return py::none();
}

py::dict step_result(py::handle perceived, py::handle incoming) {
  py::dict in = py::reinterpret_borrow<py::dict>(incoming);
  auto or_default = [&](const char* key, py::object fallback) {
    return in.contains(key) ? py::object(in[key]) : fallback;
  };
  return py::dict("sim_sensors"_a = perceived, "sim_reward"_a = or_default("sim_reward", py::float_(0.0)),
                  "sim_terminated"_a = or_default("sim_terminated", py::bool_(false)),
                  "truncated"_a = or_default("truncated", py::bool_(false)), "info"_a = or_default("info", py::dict()));
}

py::dict step_reply(py::object result, py::handle data, py::handle message) {
  py::object get = data.attr("get");
  return py::dict("type"_a = "step", "result"_a = result, "sim_id"_a = get("sim_id"), "episode_id"_a = get("episode_id"),
                  "message_id"_a = message.attr("message_id"), "correlation_id"_a = message.attr("correlation_id"),
                  "episode_step"_a = episode_step_of(data, py::int_(0)));
}

nuvra::Task forward_step(py::object self, py::object data, py::object message, py::object part) {
  // The message's data is any mapping with get(), not always a dict.
  py::object result = has_key(data, "result") ? py::object(data[py::str("result")]) : py::object(py::dict());
  if (!PyDict_Check(result.ptr()))
    nuvra::type_error("step result must be a dict, not " + nuvra::type_name(result));
  py::object sim_sensors = result.attr("get")("sim_sensors");
  if (debug_on())
    log(kDebug, "[PerceptorProcessor] step request: result keys=%s, sim_sensors type=%s, sim_sensors keys=%s",
        safe_keys(result), sim_sensors.is_none() ? py::object(py::none()) : py::object(py::str(nuvra::type_name(sim_sensors))),
        sim_sensors.is_none() ? py::object(py::none()) : safe_keys(sim_sensors));
  if (sim_sensors.is_none()) {
    log(kWarning, "Step message missing sim_sensors, skipping perceptor processing");
    co_return py::none();
  }
  py::dict request("type"_a = "perceive", "obs"_a = sim_sensors, "episode_step"_a = episode_step_of(data, py::none()));
  py::object outcome = co_await self.attr("_handle_perceive_request")(request, message, part);
  if (outcome.is_none() || !nuvra::truth(outcome)) co_return py::none();
  // A step whose perceiving failed travels on with the error record as its result, as the
  // simulator node forwards its own step failures: never as a success.
  if (py::str("error").equal(outcome.attr("get")("type"))) co_return step_reply(outcome, data, message);
  py::object perceived = outcome.attr("get")("result", py::dict());
  if (debug_on()) log(kDebug, "[PerceptorProcessor] step output sim_sensors keys: %s", safe_keys(perceived));
  co_return step_reply(step_result(perceived, result), data, message);
}

nuvra::Task dispatch(py::object self, py::object message) {
  if (!nuvra::truth(self.attr("_is_initialized"))) {
    log(kWarning, "EventPerceptorProcessor not initialized, skipping message");
    co_return py::none();
  }
  py::object data = message.attr("data");
  py::object type = data.attr("get")("type", "perceive");
  if (PyUnicode_Check(type.ptr())) {
    const std::string name = nuvra::str_text(type);
    if (name == "action_space_info_response") co_return py::none();
    if (name == "sensor_space_info_response")
      co_return co_await self.attr("_handle_sensor_space_info_response")(data, message);
  }
  const Route route = route_of(type);
  // An unknown type is answered before any session exists: a writer cannot make the node
  // download plug-ins or spawn containers for ids it names.
  if (route == Route::kUnknown) {
    const std::string error = "Unknown request type: " + nuvra::echo_text(type);
    logger().object().attr("warning")(error);
    co_return error_reply(error, message);
  }
  py::object key = session_key(message);
  nuvra::IdInUse in_use(self, key, session_rule());
  if (debug_on())
    log(kDebug, "Processing message %s (type=%s, session=%s, correlation_id=%s)", message.attr("message_id"), type, key,
        message.attr("correlation_id"));
  py::object part = co_await self.attr("_get_or_create_sightpart")(key);
  co_await new_episode_check(self, data, key, part);
  if (route == Route::kStep) co_return co_await forward_step(self, data, message, part);
  if (route == Route::kPerceive) {
    log(kDebug, "Handling perceive request for session=%s message_id=%s", key, message.attr("message_id"));
    co_return co_await self.attr("_handle_perceive_request")(data, message, part);
  }
  log(kDebug, "Handling reset request for session=%s message_id=%s", key, message.attr("message_id"));
  co_return co_await self.attr("_handle_reset_request")(data, message, part);
}

nuvra::Task process_message(py::object self, py::object message) {
  std::optional<py::error_already_set> failure;
  try {
    py::object reply = co_await dispatch(self, message);
    co_return reply;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = std::move(e);
  }
  py::object error = failure->value();
  const py::str shown(nuvra::echo_text(error));
  if (failure->matches(PyExc_RecursionError)) {
    py::object trace = py::str("").attr("join")(nuvra::import("traceback", "format_exception")(error));
    log(kError, "RecursionError processing message %s: %s\n%s", message.attr("message_id"), shown, trace);
  } else {
    log(kError, "Error processing message %s (unique_id=%s, correlation_id=%s): %s", message.attr("message_id"),
        py::str(nuvra::echo_text(message.attr("unique_id"))), py::str(nuvra::echo_text(message.attr("correlation_id"))),
        shown);
  }
  co_return error_reply(shown, message);
}

py::object release_session(py::handle self, py::handle key) {
  py::list components;
  py::object part = self.attr("sightparts").attr("pop")(key, py::none());
  if (!part.is_none()) components.append(part);
  self.attr("_current_episode_per_session").attr("pop")(key, py::none());
  return components;
}

}  // namespace

const nuvra::QuietIdRule& session_rule() {
  static const nuvra::QuietIdRule rule{"EventPerceptorProcessor", &logger, &release_session, "cleanup_farcrates"};
  return rule;
}

}  // namespace sightrelay

NUVRA_MODULE(sightrelay, m) {
  using namespace sightrelay;
  m.doc() = "EventPerceptorProcessor: the perceptor node of the event architecture.";
  m.attr("logger") = logger().object();
  py::module_ tidecore = py::module_::import("nuvra_core.networking.tidecore");
  for (const char* name : {"DEFAULT_REDIS_URL", "PERCEPTOR_INPUT_TOPIC", "PERCEPTOR_OUTPUT_TOPIC",
                           "PERCEPTOR_CONSUMER_GROUP"})
    m.attr(name) = tidecore.attr(name);
  m.attr("EventBase") = tidecore.attr("EventBase");
  m.attr("EventMessage") = tidecore.attr("EventMessage");
  m.attr("PerceptorComponent") =
      nuvra::import("nuvra_core.networking.remote_perceptor.v2.sightpart", "PerceptorComponent");

  nuvra::Class c(m, "EventPerceptorProcessor", {tidecore.attr("EventBase")});
  c.doc("The perceptor node: one PerceptorComponent per session (simulator replica or worker), created on the "
        "session's first request and reset when the session starts a new episode; simulator steps are forwarded "
        "with the perceptors' outputs added.");
  c.init({"self", "sensors=None", "sightbodys=None", "redis_url=DEFAULT_REDIS_URL",
          "input_topic=PERCEPTOR_INPUT_TOPIC", "output_topic=PERCEPTOR_OUTPUT_TOPIC",
          "consumer_group=PERCEPTOR_CONSUMER_GROUP", "consumer_name=None", "processor_idle_timeout=300",
          "assigned_sim_id=None", "connection_urls=None", "scale_via_cluster=False", "max_in_flight_messages=None"},
         construct);
  c.method("init", {"self"}, init);
  c.method("_get_or_create_sightpart", {"self", "unique_id"}, get_or_create_sightpart);
  c.method("get_or_create_sightpart", {"self", "unique_id"}, get_or_create_sightpart);
  c.method("process_message", {"self", "message"}, process_message);
  add_handlers(c);
  py::object guard = nuvra::import("nuvra_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
  // These three say what they do before init: drop the message with a warning, and answer.
  m.attr("EventPerceptorProcessor") =
      guard(c.build(), "exclude"_a = py::make_tuple("process_message", "is_compute_done", "get_name"));
}
