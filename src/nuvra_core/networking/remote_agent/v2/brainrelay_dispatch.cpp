// Every message of the agent's input stream: screened, routed at once or on its lane under the
// lane's lock and the in-flight gate, and answered with its reply or an error record.
#include <string>
#include <string_view>
#include <vector>

#include "nuvra_core/networking/remote_agent/v2/brainrelay.h"
#include "runtime/blocking.h"
#include "runtime/episodes.h"
#include "runtime/hooks.h"
#include "runtime/streams.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace brainrelay {
namespace {

// The value under `key`, or nothing; `present` says whether the key was there.
py::object lookup(py::handle mapping, py::handle key, bool* present = nullptr) {
  // The mapping must be a real dict or a subclass; for any other object this call returns null
  // with SystemError set, which is thrown below.
  PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();  // a key's __eq__ raised
  // A stored None and a missing key both return None, so callers that apply a default need this
  // flag: {"truncated": None} reports present and keeps its None.
  if (present != nullptr) *present = value != nullptr;
  return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
}

// The order matters: step_result pairs the value at position i of a tuple with the name at
// position i, so a reordering would mislabel values without any error. The same list decides which
// result keys are required.
constexpr const char* kStepKeys[] = {"action",          "sensors_filtered",   "nuvra_obs", "teacher_reward",
                                     "teacher_success", "teacher_terminated", "truncated"};
// Sets the order of keys in the result. Five of the twelve are not in kStepKeys and become None
// when the component leaves them out.
constexpr const char* kResultKeys[] = {"action",           "top_orchestrator_action",  "policy_action",
                                       "sensors_filtered", "nuvra_obs",                "teacher_reward",
                                       "teacher_success",  "teacher_terminated",       "truncated",
                                       "policy_observation", "_agent_action_space_json", "_agent_action_space_resolved"};

bool is_required_key(std::string_view key) {
  for (const char* required : kStepKeys)
    if (key == required) return true;
  return false;
}

// The keys above, interned once: the result is built on every step.
struct ResultKey {
  nuvra::Name name;
  // When true, a missing key raises; when false, the result holds None for it.
  bool required;
};
const std::vector<ResultKey>& result_keys() {
  static const auto* keys = [] {
    auto* made = new std::vector<ResultKey>();  // leaked, as interned names are
    for (const char* key : kResultKeys) made->push_back({nuvra::Name(key), is_required_key(key)});
    return made;
  }();
  return *keys;
}
const std::vector<nuvra::Name>& step_keys() {
  static const auto* keys = new std::vector<nuvra::Name>(std::begin(kStepKeys), std::end(kStepKeys));
  return *keys;
}

// source[key], or source.get(key) for a key the reply may lack; a plain dict is read directly.
py::object result_value(py::handle source, const ResultKey& key) {
  // The exact type is tested because a dict subclass may define its own lookup, such as
  // __missing__, which the direct read would bypass.
  if (PyDict_CheckExact(source.ptr())) {
    PyObject* value = PyDict_GetItemWithError(source.ptr(), key.name.ptr());
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!key.required) return py::none();
  } else if (!key.required) {
    return nuvra::call_method(source, names().get, key.name);
  }
  // A required key missing from a plain dict also falls through to here, so that the ordinary item
  // lookup raises its usual KeyError.
  PyObject* value = PyObject_GetItem(source.ptr(), key.name.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The twelve-key result, built before the lane's step is counted.
py::dict step_result(py::handle computed) {
  py::object source = py::reinterpret_borrow<py::object>(computed);
  // A tuple reply must hold exactly seven values, which are named in the order of kStepKeys. Its
  // first value becomes "action" and its last "truncated", while "policy_action" and the other
  // four optional keys come out as None.
  if (PyTuple_Check(computed.ptr())) {
    if (PyTuple_GET_SIZE(computed.ptr()) != 7)
      nuvra::value_error("compute_step returned a tuple of " + std::to_string(PyTuple_GET_SIZE(computed.ptr())) +
                         " values, expected 7");
    py::dict mapping;
    for (int i = 0; i < 7; ++i) mapping[step_keys()[i]] = PyTuple_GET_ITEM(computed.ptr(), i);
    source = mapping;
  }
  py::dict result;
  for (const ResultKey& key : result_keys()) result[key.name] = result_value(source, key);
  return result;
}

// Runs one step on the lane's component and returns the result dict. An ordinary failure inside
// the try block, from a malformed request to an exception in compute_step, becomes an error
// record; the two argument checks before it raise to the caller.
nuvra::Task handle_step(py::object self, py::object request_data, py::object message, py::object component,
                        py::object unique_id) {
  require_request("_handle_step_request", request_data);
  require_lane_id("_handle_step_request", unique_id);
  const Names& n = names();
  std::string failure;
  bool episode_over = false;
  py::dict reply;
  try {
    const bool debugging = logger().enabled(kDebug);
    const double start = debugging ? loop_time() : 0.0;
    if (py::bool_(self.attr(n.awaiting_first)).cast<bool>()) {
      py::object lane = message.attr(n.unique_id);
      // Only the log line uses this value; the step itself is counted under unique_id.
      if (lane.is_none() || py::len(lane) == 0) lane = py::str("default");
      log(kInfo,
          "[EventAgentProcessor] First step request received after model update (unique_id=%s, episode_id=%s, "
          "model_uri=%s).",
          py::str(nuvra::echo_text(lane)), py::str(nuvra::echo_text(lookup(request_data, n.episode_id))), self.attr(n.last_uri));
      self.attr(n.awaiting_first) = false;
    }
    bool has_result = false;
    // Three bad shapes are told apart: no key raises KeyError, a null raises TypeError and marks
    // the episode as over, and any other non-dict raises TypeError as a plain failure.
    py::object result = lookup(request_data, n.result, &has_result);
    if (!has_result) nuvra::key_error("step request has no 'result'");
    if (!PyDict_Check(result.ptr())) {
      // Set before the throw so that the handler below can choose the quiet log line.
      episode_over = result.is_none();
      nuvra::type_error("step request 'result' must be a mapping, not " + nuvra::type_name(result));
    }
    bool has = false;
    py::object sim_sensors = lookup(result, n.sim_sensors);
    py::object sim_reward = lookup(result, n.sim_reward, &has);
    // Defaults stand in for absent keys only; a reward sent as null reaches the component as None.
    if (!has) sim_reward = py::float_(0.0);
    py::object sim_terminated = lookup(result, n.sim_terminated, &has);
    if (!has) sim_terminated = py::bool_(false);
    py::object truncated = lookup(result, n.truncated, &has);
    if (!has) truncated = py::bool_(false);
    py::object info = lookup(result, n.info, &has);
    if (!has) info = py::dict();
    py::object previous_action = lookup(result, n.action);
    // Has no default: absent and null are both refused.
    if (sim_sensors.is_none()) nuvra::plain_error("sim_sensors is required for step request");
    // episode_step wins whenever its key is present, even when null. A request with only
    // step_number 4 passes 4; one with episode_step null and step_number 4 passes None.
    py::object step_number = lookup(request_data, n.episode_step, &has);
    if (!has) step_number = lookup(request_data, n.step_number);
    // The names pair by position with the seven values passed after them in the call below, so
    // both lists must change together.
    static const py::handle keywords = nuvra::keyword_names(
        {"sim_sensors", "sim_reward", "sim_terminated", "truncated", "info", "previous_action", "episode_step"});
    py::object computed = co_await nuvra::call_method_with_keywords(component, n.compute_step, keywords, sim_sensors,
                                                                   sim_reward, sim_terminated, truncated, info,
                                                                   previous_action, step_number);
    reply = step_result(computed);
    py::dict steps = self.attr(n.steps);
    // A lane without an entry counts from 0, so its first good step stores 1. A raising component
    // or a malformed reply never reaches this line and leaves the count alone.
    steps[unique_id] = py::int_(nuvra::call_method(steps, n.get, unique_id, py::int_(0))) + py::int_(1);
    if (debugging)
      log(kDebug, "[EventAgentProcessor] step compute done (unique_id=%s episode_id=%s step=%s elapsed=%.3fs)",
          unique_id, lookup(request_data, n.episode_id), step_number, loop_time() - start);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(e);
    if (episode_over) {
      // The simulator's null result after "done" ends every episode: no fault of this node.
      log(kDebug, "%s", "Error in step request: " + failure);
    } else {
      log_failure("Error in step request: " + failure, e);
    }
  }
  // The empty reply is tested too, since an exception may yield an empty text. A good reply has
  // twelve keys and is never empty.
  if (!failure.empty() || reply.empty()) co_return error_record(failure, message.attr(n.message_id));
  co_return reply;
}

// Returns None on success and an error record on an ordinary failure.
nuvra::Task handle_reset(py::object self, py::object request_data, py::object message, py::object component,
                         py::object unique_id) {
  const Names& n = names();
  std::string failure;
  try {
    // Comes first so that a failing component leaves the lane's step count and episode as they
    // were.
    co_await component.attr("reset")();
    py::dict(self.attr(n.steps))[unique_id] = 0;
    py::object correlation = message.attr(n.correlation_id);
    // A non-empty string correlation id, say "ep-42", becomes the lane's episode id; None, an
    // empty string or another type gets a generated one.
    py::object episode = PyUnicode_Check(correlation.ptr()) && py::len(correlation) > 0
                             ? correlation
                             : py::object(nuvra::fallback_episode_id());
    py::dict(self.attr(n.episodes))[unique_id] = episode;
    log(kDebug, "[EventAgentProcessor] Reset completed for unique_id=%s episode=%s", unique_id, episode);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(e);
  }
  if (failure.empty()) co_return py::none();
  log(kError, "%s", "Error in reset request: " + failure);
  co_return error_record(failure, message.attr(n.message_id));
}

// The lane's work, between the gate's begin and end.
nuvra::Task lane_work(py::object self, py::object message, py::object request_data, py::object type,
                      py::object lane) {
  const Names& n = names();
  const bool debugging = logger().enabled(kDebug);
  // The text is built only when debug logging is on, because this runs for every step.
  const std::string lane_id = debugging ? nuvra::echo_text(lane) : std::string();
  if (debugging) log(kDebug, "%s", "[EventAgentProcessor] Using unique_id: " + lane_id);
  // The component is fetched before the type is looked at, so even a message that ends as unknown
  // goes through _get_or_create_agent_processor.
  py::object component = co_await nuvra::call_method(self, n.get_or_create, lane);
  const std::string type_text = nuvra::str_text(type);
  // The type check matters because str_text also gives text for other objects: one that merely
  // prints as "reset" must not be taken for a request.
  if (PyUnicode_Check(type.ptr()) && type_text == "reset") {
    if (debugging) log(kDebug, "%s", "[EventAgentProcessor] Handling reset request for unique_id=" + lane_id);
    co_return co_await nuvra::call_method(self, n.handle_reset, request_data, message, component, lane);
  }
  if (PyUnicode_Check(type.ptr()) && type_text == "step") {
    if (debugging) log(kDebug, "%s", "[EventAgentProcessor] Handling step request for unique_id=" + lane_id);
    py::object result = co_await nuvra::call_method(self, n.handle_step, request_data, message, component, lane);
    if (debugging) log(kDebug, "%s", "[EventAgentProcessor] Step request processed for unique_id=" + lane_id);
    bool has_step = false;
    py::object episode_step = lookup(request_data, n.episode_step, &has_step);
    // Without a number in the request, the lane's own count is reported. handle_step has already
    // raised it, so the first good step after a reset reports 1.
    if (!has_step) episode_step = py::dict(self.attr(n.steps)).attr("get")(lane, 0);
    // Keys in the order peers have always read them.
    py::dict reply;
    reply[n.type] = py::handle(n.step);
    // May be an error record: a failed step still goes out as a "step" reply, with the failure
    // inside its result.
    reply[n.result] = result;
    reply[n.sim_id] = lookup(request_data, n.sim_id);
    reply[n.episode_id] = lookup(request_data, n.episode_id);
    reply[n.connection_urls] = lookup(request_data, n.connection_urls);
    reply[n.message_id] = message.attr(n.message_id);
    reply[n.correlation_id] = message.attr(n.correlation_id);
    reply[n.episode_step] = episode_step;
    // Asked after the step has run, so it reflects the state that step left behind.
    reply[n.done] = nuvra::call_method(component, n.is_done);
    co_return reply;
  }
  // Only logged and answered with None, so an error message is not met with another reply.
  if (PyUnicode_Check(type.ptr()) && type_text == "error") {
    bool has = false;
    py::object error = lookup(request_data, py::str("error"), &has);
    log(kDebug, "%s", "[EventAgentProcessor] Received error message: " + (has ? nuvra::echo_text(error) : "Unknown error"));
    co_return py::none();
  }
  if (PyUnicode_Check(type.ptr()) && (type_text == "action_space_info_response" ||
                                      type_text == "set_scenario_response" || type_text == "get_scenario_response")) {
    log(kDebug, "%s", "[EventAgentProcessor] Ignoring metadata response: " + nuvra::echo_text(type));
    co_return py::none();
  }
  const std::string unknown = "Unknown request type: " + nuvra::echo_text(type);
  log(kWarning, "%s", unknown);
  co_return error_record(unknown, message.attr(names().message_id));
}

// How long a request that met a model update waits for it to end (tests shorten it through the
// attribute); past it the request gets an error reply instead of its answer.
constexpr double kDeferWaitS = 300.0;
// At this interval the default limit of 300 seconds allows about 6000 looks at the flag.
constexpr double kDeferPollS = 0.05;

// A node that has connected and no longer runs was stopped: its loop is finishing the batch it
// read, and an update it waits on may never end. A node never connected serves callers directly.
bool stopped(py::handle self) {
  static const nuvra::Name is_running("_is_running"), client("redis_client");
  return !nuvra::truth(self.attr(is_running)) && !self.attr(client).is_none();
}

// Waits until no model update runs: None then, else the error reply the request gets instead of
// its answer (the wait ran out, or a stop came: it is seen within one poll). The flag is read,
// not waited on: callers on other threads' loops (per-id workers) meet the same update.
nuvra::Task update_ended(py::object self, py::object message_id) {
  // Read on every call, so a changed attribute applies from the next wait on. The deadline is then
  // fixed once and does not move during the wait.
  const double limit = nuvra::float_argument(nuvra::attr_or(self, "_update_defer_timeout", py::float_(kDeferWaitS)),
                                             "_update_defer_timeout");
  const double deadline = loop_time() + limit;
  while (py::bool_(self.attr(names().updating)).cast<bool>()) {
    if (stopped(self)) co_return error_record("the node stopped while a model update was in progress", message_id);
    // Tested before sleeping, so a limit of 0 refuses at once if an update is running, yet still
    // lets the request through if none is.
    if (loop_time() >= deadline)
      co_return error_record("a model update was still in progress after " + nuvra::float_text(limit) + " s",
                             message_id);
    // Gives the loop back between looks; without it an update running on this same loop could
    // never finish.
    co_await nuvra::import("asyncio", "sleep")(kDeferPollS);
  }
  co_return py::none();
}

// Early routes: handled whatever the update barrier says, without lane, lock or gate.
const char* early_route(const std::string& type) {
  // Returns a method name, not a function, so the handler is looked up on the object and an
  // override there takes effect. A null result sends the message on to the lane route.
  if (type == "update_model") return "_handle_update_model_request";
  if (type == "set_action_space") return "_handle_set_action_space_request";
  if (type == "set_sensor_space") return "_handle_set_sensor_space_request";
  if (type == "set_sensors") return "_handle_set_sensors_request";
  if (type == "sensor_space_info_response") return "_handle_sensor_space_info_response";
  return nullptr;
}

// Takes one message through its stages: dropped if the node is not initialized or the type is
// missing, routed early by type, held while an update runs, then served under its lane's lock and
// the in-flight gate. The lock is taken before the gate and released after it. Failures leave as
// exceptions, which process_message turns into error records.
nuvra::Task dispatch(py::object self, py::object message) {
  const Names& n = names();
  py::object message_id = message.attr(n.message_id);
  py::object entry_unique_id = message.attr(n.unique_id);
  const bool debugging = logger().enabled(kDebug);
  if (debugging)
    log(kDebug, "%s", "[EventAgentProcessor] Processing message: id=" + nuvra::echo_text(message_id) +
                          ", unique_id=" + nuvra::echo_text(entry_unique_id));
  if (!py::bool_(self.attr(n.initialized)).cast<bool>()) {
    log(kWarning, "EventAgentProcessor not initialized, skipping message");
    co_return py::none();
  }
  py::object request_data = message.attr(n.data);
  py::object type = nuvra::call_method(request_data, n.get, n.type);
  if (type.is_none()) {
    log(kDebug, "%s", "[EventAgentProcessor] Skipping message without type field: " + nuvra::echo_text(message_id));
    co_return py::none();
  }
  const std::string type_text = nuvra::str_text(type);
  if (debugging)
    log(kDebug, "%s", "[EventAgentProcessor] Message type: " + nuvra::echo_text(type) + ", unique_id=" +
                          nuvra::echo_text(entry_unique_id));
  if (PyUnicode_Check(type.ptr()))
    if (const char* handler = early_route(type_text))
      co_return co_await self.attr(handler)(request_data, message);
  // A request that meets an update is not dropped: it stays unanswered (its entry pending) until
  // the update has ended, then it is served.
  if (py::bool_(self.attr(n.updating)).cast<bool>()) {
    log(kWarning, "%s",
        "[EventAgentProcessor] Model update in progress, deferring message id=" + nuvra::echo_text(message_id) +
            " type=" + nuvra::echo_text(type) + " unique_id=" + nuvra::echo_text(entry_unique_id) +
            ": it is served once the update has ended");
    // Waits with no lock held. Another update may start before the lane's lock is won, which is
    // why the gate is tried again further down.
    py::object refusal = co_await update_ended(self, message_id);
    if (!refusal.is_none()) co_return refusal;
  }
  // None, an empty string or a non-string id all share the lane "default", and with it one
  // component and one lock.
  py::object lane = PyUnicode_Check(entry_unique_id.ptr()) && py::len(entry_unique_id) > 0 ? entry_unique_id
                                                                                         : py::object(py::str("default"));
  // Lives until the coroutine ends, so it spans the wait for the lock as well as the work done
  // under it.
  nuvra::IdInUse in_use(self, lane, lane_rule());
  // Only steps are asked about; a reset for the same lane goes ahead. A deferred step returns None
  // without taking the lock.
  if (PyUnicode_Check(type.ptr()) && type_text == "step" &&
      nuvra::truth(nuvra::call_method(self, n.should_defer, lane))) {
    log(kDebug,
        "[EventAgentProcessor] Deferring step for unique_id=%s: schema already seeded, no policy loaded yet (awaiting "
        "first model update).",
        lane);
    co_return py::none();
  }
  py::object urls = nuvra::call_method(request_data, n.get, n.connection_urls);
  // Null and empty values are skipped. Others are merged into the shared context before the lock
  // is taken, so they are visible to every lane at once and a later value replaces an earlier one
  // under the same key.
  if (!urls.is_none() && py::bool_(urls).cast<bool>())
    self.attr(n.context).attr("connection_urls").attr("update")(urls);
  py::object lock = nuvra::call_method(self, n.get_processing_lock, lane);
  // Requests of one lane run one after another, while other lanes may run alongside, since the
  // gate only counts. Entering the gate first would count a request that is merely queued for its
  // lane as work in flight.
  co_await lock.attr(n.acquire)();
  py::object reply = py::none();
  // C++ forbids co_await inside a catch handler, and leaving the gate has to be awaited. The
  // exception is therefore stored and thrown again once the gate and the lock have been given
  // back.
  std::exception_ptr failure;
  bool begun = false;
  try {
    begun = py::bool_(co_await nuvra::call_method(self, n.try_begin)).cast<bool>();
    bool told = false;
    // Ends when the gate lets the request in or when update_ended returns an error record. It must
    // loop because a new update can begin between the end of one and the next try; each round then
    // gets a fresh time limit.
    while (!begun && reply.is_none()) {
      // One warning per message, however many updates it has to wait out.
      if (!told)
        log(kWarning, "%s",
            "[EventAgentProcessor] Update barrier active, deferring message id=" + nuvra::echo_text(message_id) +
                " type=" + nuvra::echo_text(type) + " unique_id=" + nuvra::echo_text(lane) + ": it is served once the update has ended");
      told = true;
      // The lane's lock stays held meanwhile: its later requests keep their order behind this one.
      reply = co_await update_ended(self, message_id);
      if (reply.is_none()) begun = py::bool_(co_await nuvra::call_method(self, n.try_begin)).cast<bool>();
    }
    // A request that never got in holds the error record as its reply and skips the end call,
    // which would otherwise lower the count for another lane's step.
    if (begun) {
      try {
        reply = co_await lane_work(self, message, request_data, type, lane);
      } catch (...) {
        nuvra::park_if_thread_exit();
        failure = std::current_exception();
      }
      // Reached after both success and failure of the lane's work; a missed call would leave the
      // count above zero for good.
      co_await nuvra::call_method(self, n.end);
    }
  } catch (...) {
    nuvra::park_if_thread_exit();
    // Keeps the earlier exception if leaving the gate fails as well, so the cause in the lane's
    // work is not hidden.
    if (!failure) failure = std::current_exception();
  }
  // Comes before the rethrow, as the next request of this lane would otherwise wait on the lock
  // forever.
  lock.attr(n.release)();
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

// Outermost step for a message: ordinary exceptions that dispatch lets out are logged and become
// an error record with the message's id, while cancellation and other non-ordinary ones go on to
// the caller.
nuvra::Task process_message(py::object self, py::object message) {
  std::string failure;
  try {
    co_return co_await dispatch(self, message);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(e);
  }
  py::object message_id = message.attr(names().message_id);
  log(kError, "%s", "Error processing message " + nuvra::echo_text(message_id) + ": " + failure);
  co_return error_record(failure, message_id);
}

}  // namespace

void add_dispatch(nuvra::Class& c) {
  c.method("process_message", {"self", "message"}, process_message);
  // lane_work calls this and the step handler back by name on the object, with the arguments in
  // this order, so signature and call must stay in step.
  c.method("_handle_reset_request", {"self", "request_data", "message", "agent_processor", "unique_id"}, handle_reset);
  c.method("_handle_step_request", {"self", "request_data", "message", "agent_processor", "unique_id"}, handle_step);
}

}  // namespace brainrelay
