// nuvra_core.networking.remote_agent.v2.brainrelay: the agent node of the event architecture.
// One component per episode lane turns observations into actions; model updates reach every lane
// once the steps in flight have finished.
#include "nuvra_core/networking/remote_agent/v2/brainrelay.h"

#include "runtime/argcheck.h"
#include "runtime/checks.h"
#include "runtime/hooks.h"
#include "runtime/text.h"
#include "runtime/traced_log.h"
#include "runtime/walks.h"

using namespace pybind11::literals;

namespace brainrelay {

// Builds the EventAgentProcessor class on top of EventBase and supplies helpers that the message
// dispatcher uses. The state lives in attributes of the Python object: the lanes, their steps,
// episodes and locks, and a count of work in flight that an asyncio Condition guards.
// try_begin_processing raises that count unless an update is flagged, and end_processing lowers it
// and wakes waiters at zero, so each successful begin needs one end. Settings handlers change the
// shared agent or its orchestration, then await the schema bundle sync before they reply. Getters
// ask the first lane, some falling back to the context's agent.
const nuvra::StdLogger& logger() {
  static const nuvra::StdLogger l("nuvra_core.networking.remote_agent.v2.brainrelay");
  return l;
}

const Names& names() {
  static const Names* n = new Names();  // leaked: interned names live as long as the process
  return *n;
}

void require_lane_id(const char* function, py::handle unique_id) {
  nuvra::require_type(unique_id, &PyUnicode_Type, "unique_id", function);
}

void require_request(const char* function, py::handle request_data) {
  nuvra::require_instance(request_data, &PyDict_Type, "request_data", function);
}

long count_of(py::handle self, py::handle name) {
  return nuvra::int_argument<long>(self.attr(name), nuvra::str_text(name));
}

std::string error_text(const py::error_already_set& e) { return nuvra::echo_text(e.value()); }

// The failure's error line with its traceback attached, to the log, never printed past its handlers.
void log_failure(const std::string& text, const py::error_already_set& e) {
  nuvra::log_error_with_traceback(logger().object(), text, e);
}

// Reads the clock of whichever loop is running now: the lookup function is cached, the loop is
// not, so callers on different loops each get their own. The value only serves to measure spans
// within one loop. Outside a running loop asyncio raises RuntimeError.
double loop_time() {
  // Looked up once: read on every step.
  const py::object& running_loop = nuvra::once([] { return nuvra::import("asyncio", "get_running_loop"); });
  static const nuvra::Name time("time");
  return nuvra::float_argument(nuvra::call_method(running_loop(), time), "loop.time()");
}

py::dict error_record(const std::string& text, py::handle message_id) {
  return py::dict("type"_a = "error", "error"_a = text, "message_id"_a = message_id);
}

// Enters the in-flight gate and tells whether it did. False means an update is flagged: the count
// is untouched, and the caller must not call end_processing for it.
nuvra::Task try_begin_processing(py::object self) {
  const Names& n = names();
  py::object cond = self.attr(n.cond);
  co_await cond.attr(n.acquire)();
  bool begun = false;
  // The flag is read and the count raised under the condition's lock with no await between them,
  // so no other coroutine of the loop can slip in between the test and the increment.
  if (!py::bool_(self.attr(n.updating)).cast<bool>()) {
    self.attr(n.count) = count_of(self, n.count) + 1;
    begun = true;
  }
  cond.attr(n.release)();
  co_return py::bool_(begun);
}

nuvra::Task end_processing(py::object self) {
  const Names& n = names();
  py::object cond = self.attr(n.cond);
  // asyncio refuses notify_all with a RuntimeError unless the condition's lock is held, so the
  // lock is taken before the count is touched.
  co_await cond.attr(n.acquire)();
  // The floor keeps a surplus end from driving the count negative: 3 becomes 2, 1 becomes 0, and 0
  // stays 0 instead of -1.
  const long count = std::max(count_of(self, n.count) - 1, 0L);
  self.attr(n.count) = count;
  // Waiters are woken only when nothing is left in flight. They go on after the release below,
  // since a woken waiter must first take the lock again.
  if (count == 0) cond.attr("notify_all")();
  cond.attr(n.release)();
  co_return py::none();
}

namespace {

// Checks the arguments, settles the consumer group, runs the base constructor and then sets the
// processor's own attributes. The group comes before the base call because it is handed over
// there.
void construct(py::object self, py::object context, py::object component_cls, py::object redis_url,
               py::object input_topic, py::object output_topic, py::object consumer_group, py::object consumer_name,
               py::object idle_timeout, py::object max_in_flight, py::object assigned_sim_id) {
  const Names& n = names();
  nuvra::require_instance(context, nuvra::import("nuvra_core.networking.config.brainrelayframe", "AgentProcessorContext"),
                          "context", "EventAgentProcessor");
  if (!PyType_Check(component_cls.ptr()))
    nuvra::argument_type_error("EventAgentProcessor", "agent_processor_component_cls", "a class", component_cls);
  nuvra::require_instance_or_none(assigned_sim_id, &PyUnicode_Type, "assigned_sim_id", "EventAgentProcessor");
  // An empty sim id counts as none and leaves the group as given. With group "agents" and sim id
  // "7" the group becomes "agents-7". The group is type-checked only on this path, where it is
  // joined to other text.
  if (!assigned_sim_id.is_none() && py::len(assigned_sim_id) > 0) {
    nuvra::require_instance(consumer_group, &PyUnicode_Type, "consumer_group", "EventAgentProcessor");
    consumer_group = py::str(consumer_group) + py::str("-") + py::str(assigned_sim_id);
    log(kDebug, "[EventAgentProcessor] Assigned to sim '%s', consumer group: %s", assigned_sim_id, consumer_group);
  }
  nuvra::import("nuvra_core.networking.tidecore", "EventBase")
      .attr("__init__")(self, "redis_url"_a = redis_url, "input_topic"_a = input_topic,
                        "output_topic"_a = output_topic, "consumer_group"_a = consumer_group,
                        "consumer_name"_a = consumer_name, "processor_idle_timeout"_a = idle_timeout,
                        "max_in_flight_messages"_a = max_in_flight);
  py::module_ asyncio = py::module_::import("asyncio");
  self.attr(n.context) = context;
  self.attr(n.component_cls) = component_cls;
  self.attr("assigned_sim_id") = assigned_sim_id;
  self.attr(n.lanes) = py::dict();
  self.attr(n.initialized) = false;
  self.attr(n.episodes) = py::dict();
  self.attr(n.steps) = py::dict();
  // Starts empty; _get_processing_lock adds a lane's lock the first time the lane asks for it.
  self.attr(n.locks) = py::dict();
  self.attr(n.update_lock) = asyncio.attr("Lock")();
  self.attr(n.updating) = false;
  self.attr(n.active_updates) = 0;  // overlapping updates: the barrier stays up while any runs
  self.attr(n.count) = 0;
  self.attr(n.cond) = asyncio.attr("Condition")();
  // While true, the next step request logs that it is the first since a model update, then clears
  // the flag.
  self.attr(n.awaiting_first) = false;
  self.attr(n.last_uri) = py::none();
  self.attr(n.bundle) = py::none();
  self.attr(n.sync_attempts) = 0;
  self.attr(n.discovered) = py::none();
  self.attr(n.seeded) = py::set();
}

// Hands out one lock per lane id, made on first use. Lookup and insertion have no await between
// them, so two coroutines of one loop cannot end up with different locks for the same lane.
py::object get_processing_lock(py::object self, py::object unique_id) {
  require_lane_id("_get_processing_lock", unique_id);
  py::dict locks = self.attr(names().locks);
  PyObject* lock = PyDict_GetItemWithError(locks.ptr(), unique_id.ptr());
  if (lock != nullptr) return py::reinterpret_borrow<py::object>(lock);
  // A null result means either a missing key or an error during the lookup; only the pending
  // exception tells them apart.
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object created = nuvra::import("asyncio", "Lock")();
  locks[unique_id] = created;
  return created;
}

// Until this has run, process_message drops what it receives, because dispatch tests the flag set
// here.
nuvra::Task init(py::object self) {
  self.attr(names().initialized) = true;
  py::object agent = self.attr(names().context).attr(names().agent);
  log(kDebug, "EventAgentProcessor initialized for agent: %s", py::str(agent.attr("get_name")()));
  co_return py::none();
}

// The first lane's component, or nothing while there is no lane.
py::object first_lane(py::handle self) {
  py::dict lanes = self.attr(names().lanes);
  // Python dicts keep insertion order, so this is the lane that has been present longest.
  for (auto item : lanes) return py::reinterpret_borrow<py::object>(item.second);
  return py::none();
}

// Three outcomes: the first lane's own answer, the served agent's answer to agent_fallback when
// there is no lane, or None when no fallback is named.
py::object ask_first_lane(py::handle self, const char* method, const char* agent_fallback) {
  py::object lane = first_lane(self);
  if (!lane.is_none()) return lane.attr(method)();
  if (agent_fallback == nullptr) return py::none();
  return self.attr(names().context).attr(names().agent).attr(agent_fallback)();
}

// One finished lane is enough for true; with no lanes the answer is false.
bool any_lane_done(py::handle self) {
  py::dict lanes = self.attr(names().lanes);
  for (auto item : nuvra::dict_entries(lanes))
    if (py::bool_(py::reinterpret_borrow<py::object>(item.second).attr(names().is_done)()).cast<bool>()) return true;
  return false;
}

nuvra::Task reset(py::object self) {
  // Lanes created while a lane resets wait for the next reset.
  py::list lanes = py::dict(self.attr(names().lanes)).attr("values")();
  // The loop walks a list copied from the dict, because a lane added during an await would
  // otherwise break the iteration with a changed-size error.
  for (py::handle lane : lanes) co_await lane.attr("reset")();
  // Cleared only after every listed lane has reset; if one raises, the step counts and episodes
  // stay as they were. Lanes and their locks are kept either way.
  self.attr(names().steps).attr("clear")();
  self.attr(names().episodes).attr("clear")();
  co_return py::none();
}

nuvra::Task is_compute_done(py::object self) { co_return py::bool_(any_lane_done(self)); }

// Copies both ids from the request so that the sender can match the reply to it.
py::dict settings_reply(const char* type, py::handle message) {
  return py::dict("type"_a = type, "status"_a = "success", "message_id"_a = message.attr(names().message_id),
                  "correlation_id"_a = message.attr(names().correlation_id));
}

// Only a dict is converted; any other value goes to the setter as it came.
py::object space_from(py::handle value) {
  if (PyDict_Check(value.ptr())) return nuvra::import("nuvra_core.spaces", "from_json")(value);
  return py::reinterpret_borrow<py::object>(value);
}

// The two space settings: the space (its JSON form or a built one) goes to the agent's setter.
struct SpaceSetting {
  // Used in the argument check's error text, not to call anything.
  const char* handler;
  const char* key;
  // Method name looked up on the context's agent at call time.
  const char* setter;
  const char* missing;
  // Log format that must hold exactly one %s, filled with the message id.
  const char* received;
  const char* reply_type;
};

constexpr SpaceSetting kActionSpace{"_handle_set_action_space_request", "action_space", "set_action_space",
                                    "action_space is required for set_action_space request",
                                    "[EventAgentProcessor] Received set_action_space (message_id=%s).",
                                    "set_action_space_response"};
constexpr SpaceSetting kSensorSpace{"_handle_set_sensor_space_request", "sensor_space", "set_sim_sensor_space",
                                    "sensor_space is required for set_sensor_space request",
                                    "[EventAgentProcessor] Received set_sensor_space (message_id=%s).",
                                    "set_sensor_space_response"};

// The coroutine keeps only a reference to setting and reads it again after the await, so the
// object must outlive the call. The two constants above do; a temporary would not.
nuvra::Task set_space(const SpaceSetting& setting, py::object self, py::object request_data, py::object message) {
  require_request(setting.handler, request_data);
  py::object space = request_data.attr("get")(setting.key);
  // An absent key and an explicit null both end here.
  if (space.is_none()) nuvra::plain_error(setting.missing);
  self.attr(names().context).attr(names().agent).attr(setting.setter)(space_from(space));
  log(kInfo, setting.received, message.attr(names().message_id));
  // The success reply is built after this await, so a sync that raises yields no success reply
  // although the agent already has the new space.
  co_await self.attr("_sync_shared_observation_schema_bundle")();
  co_return settings_reply(setting.reply_type, message);
}

// Takes dicts and built sensors in the same list, converting only the dicts. An empty list is not
// None, so it is accepted and leaves the orchestration with no sensors.
nuvra::Task set_sensors(py::object self, py::object request_data, py::object message) {
  require_request("_handle_set_sensors_request", request_data);
  py::object sensors = request_data.attr("get")("sensors");
  if (sensors.is_none()) nuvra::plain_error("sensors is required for set_sensors request");
  py::object schema = nuvra::import("nuvra_core.orchestration.sensors.sensor", "SensorSchema");
  py::list converted;
  for (py::handle sensor : py::iter(sensors))
    converted.append(PyDict_Check(sensor.ptr()) ? schema.attr("from_json")(sensor)
                                                : py::reinterpret_borrow<py::object>(sensor));
  py::object orchestration = self.attr(names().context).attr(names().orchestration);
  // Replaces the whole list at once after every entry has been converted; if a conversion raises,
  // the earlier sensors stay in place.
  orchestration.attr("sensors") = converted;
  log(kInfo, "[EventAgentProcessor] Received set_sensors (message_id=%s, sensor_count=%d).",
      message.attr(names().message_id), py::len(orchestration.attr("sensors")));
  co_await self.attr("_sync_shared_observation_schema_bundle")();
  co_return settings_reply("set_sensors_response", message);
}

void init_processor(py::module_& m) {
  nuvra::Class c(m, "EventAgentProcessor", {nuvra::import("nuvra_core.networking.tidecore", "EventBase")});
  c.doc("The agent node of the event architecture: one agent component per episode lane turns simulator "
        "observations into actions, rewards and flags; settings messages change the served agent at run "
        "time, and model updates reach every lane once the steps in flight have finished.");
  c.init({"self", "context", "agent_processor_component_cls", "redis_url: str = DEFAULT_REDIS_URL",
          "input_topic: str = AGENT_INPUT_TOPIC", "output_topic: str = AGENT_OUTPUT_TOPIC",
          "consumer_group: str = AGENT_CONSUMER_GROUP", "consumer_name: Optional[str] = None",
          "processor_idle_timeout: int = 300", "max_in_flight_messages: int = 256",
          "assigned_sim_id: Optional[str] = None"},
         construct);
  c.method("_get_processing_lock", {"self", "unique_id"}, get_processing_lock);
  c.method("_try_begin_processing", {"self"}, try_begin_processing);
  c.method("_end_processing", {"self"}, end_processing);
  add_lanes(c);  // _should_defer_pending_discovery_step, init's neighbours, lanes and the bundle
  c.method("init", {"self"}, init);
  add_dispatch(c);
  // The lambda only binds the setting and returns the task that set_space creates, so both space
  // requests share one body.
  c.method("_handle_set_action_space_request", {"self", "request_data", "message"},
           [](py::object self, py::object data, py::object message) { return set_space(kActionSpace, self, data, message); });
  c.method("_handle_set_sensor_space_request", {"self", "request_data", "message"},
           [](py::object self, py::object data, py::object message) { return set_space(kSensorSpace, self, data, message); });
  c.method("_handle_set_sensors_request", {"self", "request_data", "message"}, set_sensors);
  add_update(c);
  c.method("reset", {"self"}, reset);
  c.method("is_compute_done", {"self"}, is_compute_done);
  c.method("get_name", {"self"}, [](py::object self) { return ask_first_lane(self, "get_name", "get_name"); });
  // The method asked of a lane differs from the one asked of the agent: get_agent_name there,
  // get_name on the fallback.
  c.method("get_agent_name", {"self"},
           [](py::object self) { return ask_first_lane(self, "get_agent_name", "get_name"); });
  c.method("get_action_space", {"self"},
           [](py::object self) { return ask_first_lane(self, "get_action_space", "get_action_space"); });
  // With nullptr as the fallback the answer is None until a lane exists; the same holds for the
  // next two getters.
  c.method("get_agent_sensor_space", {"self"},
           [](py::object self) { return ask_first_lane(self, "get_agent_sensor_space", nullptr); });
  c.method("get_brevantic_sensor_space", {"self"},
           [](py::object self) { return ask_first_lane(self, "get_brevantic_sensor_space", nullptr); });
  c.method("get_teacher", {"self"}, [](py::object self) { return ask_first_lane(self, "get_teacher", nullptr); });
  // Does not go through ask_first_lane because the fallback here is the agent object itself, not
  // the result of calling a method on it.
  c.method("get_agent", {"self"}, [](py::object self) -> py::object {
    py::object lane = first_lane(self);
    return lane.is_none() ? py::object(self.attr(names().context).attr(names().agent)) : lane.attr("get_agent")();
  });
  c.method("is_done", {"self"}, [](py::object self) { return any_lane_done(self); });
  // Looks up without creating: an id that has no lane gives None.
  c.method("get_agent_processor_for_unique_id", {"self", "unique_id"}, [](py::object self, py::object unique_id) {
    require_lane_id("get_agent_processor_for_unique_id", unique_id);
    return py::dict(self.attr(names().lanes)).attr("get")(unique_id);
  });
  // The copy is shallow: callers may add or drop entries without touching the processor's dict,
  // but the components are the live ones.
  c.method("get_all_agent_processors", {"self"}, [](py::object self) { return self.attr(names().lanes).attr("copy")(); });
  // process_message answers before init too: it drops the message with a warning.
  py::object guard = nuvra::import("nuvra_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
  m.attr("EventAgentProcessor") = guard(c.build(), "exclude"_a = py::make_tuple("process_message"));
}

}  // namespace
}  // namespace brainrelay

NUVRA_MODULE(brainrelay, m) {
  m.doc() = "The agent node of the event architecture: per-lane agent components, steps and model updates.";
  m.attr("logger") = brainrelay::logger().object();
  // The constructor signature in init_processor refers to these four names as its defaults.
  for (const char* name : {"DEFAULT_REDIS_URL", "AGENT_INPUT_TOPIC", "AGENT_OUTPUT_TOPIC", "AGENT_CONSUMER_GROUP"})
    m.attr(name) = nuvra::import("nuvra_core.networking.tidecore", name);
  m.attr("AgentProcessorContext") =
      nuvra::import("nuvra_core.networking.config.brainrelayframe", "AgentProcessorContext");
  brainrelay::init_processor(m);
}
