// EventPerceptorProcessor's request handlers (sensor-space answers, perceive, reset), its
// processor-wide queries, the clean-up of its components' containers and stop_processor.
#include <optional>

#include "nuvra_core/networking/remote_perceptor/v2/sightrelay.h"
#include "runtime/text.h"
#include "runtime/traced_log.h"
#include "runtime/argcheck.h"
#include "runtime/episodes.h"
#include "runtime/truth.h"
#include "runtime/walks.h"

using namespace pybind11::literals;

namespace sightrelay {
namespace {

// The simulator's session: its unique id, else the data's "sim_id", else its correlation id,
// so the answer reaches the component that the same simulator's steps use.
py::object space_session_key(py::handle data, py::handle message) {
  py::object unique = message.attr("unique_id");
  if (non_empty_text(unique)) return unique;
  py::object sim_id = data.attr("get")("sim_id");
  if (non_empty_text(sim_id)) return sim_id;
  return session_key(message);
}

nuvra::Task handle_sensor_space(py::object self, py::object data, py::object message) {
  require_request("_handle_sensor_space_info_response", data);
  py::object result = data.attr("get")("result");
  if (result.is_none()) co_return py::none();
  std::optional<py::error_already_set> failure;
  py::object enriched;
  try {
    py::object space = PyDict_Check(result.ptr()) ? nuvra::import("nuvra_core.spaces", "from_json")(result) : result;
    py::object key = space_session_key(data, message);
    nuvra::IdInUse in_use(self, key, session_rule());
    py::object part = co_await self.attr("_get_or_create_sightpart")(key);
    enriched = co_await nuvra::import("nuvra_core.utils.shapekit", "get_nuvra_space_info")(
        space, part.attr("sensors"), part.attr("perceptors"), py::list());
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = std::move(e);
  }
  if (failure) {
    logger().object().attr("error")(
        "[EventPerceptorProcessor] Failed to augment sensor_space_info_response with perceptor output space: %s",
        failure->value(), "exc_info"_a = failure->value());
    co_return py::none();
  }
  py::object get = data.attr("get");
  co_return py::dict("type"_a = "sensor_space_info_response", "result"_a = enriched.attr("to_json")(),
                     "sim_id"_a = get("sim_id"), "request_id"_a = get("request_id"),
                     "message_id"_a = message.attr("message_id"), "correlation_id"_a = message.attr("correlation_id"));
}

py::object added_keys(py::handle obs, py::handle input_keys, py::handle output_keys) {
  if (!PyDict_Check(obs.ptr()) || !PyList_Check(input_keys.ptr())) return py::str("?");
  PyObject* keys = PySet_New(input_keys.ptr());
  if (keys == nullptr) throw py::error_already_set();
  py::set before = py::reinterpret_steal<py::set>(keys);
  py::list added;
  for (py::handle k : output_keys)
    if (!before.contains(k)) added.append(k);
  added.attr("sort")();
  return added;
}

nuvra::Task handle_perceive(py::object self, py::object data, py::object message, py::object part) {
  require_request("_handle_perceive_request", data);
  std::optional<py::error_already_set> failure;
  try {
    py::object obs = data.attr("get")("obs");
    if (obs.is_none()) nuvra::value_error("obs is required for perceive request");
    const bool debug = debug_on();
    py::object input_keys = debug ? safe_keys(obs) : py::object(py::none());
    if (debug) log(kDebug, "[PerceptorProcessor] perceive input keys: %s", input_keys);
    obs = co_await part.attr("perceive")(obs);
    if (debug) {
      py::object output_keys = safe_keys(obs);
      log(kDebug, "[PerceptorProcessor] perceive output keys: %s (perceptor-added: %s)", output_keys,
          added_keys(obs, input_keys, output_keys));
    }
    py::dict reply("type"_a = "perceive_response", "result"_a = obs, "message_id"_a = message.attr("message_id"),
                   "correlation_id"_a = message.attr("correlation_id"),
                   "episode_step"_a = episode_step_of(data, py::none()));
    if (debug)
      log(kDebug, "Perceive request completed for message_id=%s correlation_id=%s keys=%s", message.attr("message_id"),
          message.attr("correlation_id"),
          PyDict_Check(obs.ptr()) ? py::object(py::list(obs)) : py::object(py::type::of(obs)));
    co_return reply;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = std::move(e);
  }
  // The traceback goes with the line, to the log's handlers: never printed on the terminal past them.
  nuvra::log_error_with_traceback(logger().object(),
                                  "Error in perceive request message_id=" + nuvra::echo_text(message.attr("message_id")) +
                                      " correlation_id=" + nuvra::echo_text(message.attr("correlation_id")) + ": " +
                                      nuvra::echo_text(failure->value()),
                                  *failure);
  co_return error_reply(nuvra::echo_text(failure->value()), message);
}

nuvra::Task handle_reset(py::object self, py::object data, py::object message, py::object part) {
  require_request("_handle_reset_request", data);
  std::optional<py::error_already_set> failure;
  try {
    log(kDebug, "Resetting perceptor component for message_id=%s correlation_id=%s", message.attr("message_id"),
        message.attr("correlation_id"));
    co_await part.attr("reset")();
    py::object episode = data.attr("get")("episode_id");
    if (!nuvra::truth(episode)) episode = nuvra::fallback_episode_id();
    // Recorded under the session key dispatch uses, so its new-episode check sees this reset.
    py::object key = session_key(message);
    self.attr("_current_episode_per_session")[key] = episode;
    py::dict reply("type"_a = "reset", "sim_id"_a = data.attr("get")("sim_id"), "episode_id"_a = episode,
                   "message_id"_a = message.attr("message_id"), "correlation_id"_a = message.attr("correlation_id"));
    log(kDebug, "Reset request completed for message_id=%s session=%s episode_id=%s", message.attr("message_id"), key,
        episode);
    co_return reply;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = std::move(e);
  }
  log(kError, "Error in reset request message_id=%s correlation_id=%s: %s", message.attr("message_id"),
      py::str(nuvra::echo_text(message.attr("correlation_id"))), py::str(nuvra::echo_text(failure->value())));
  co_return error_reply(nuvra::echo_text(failure->value()), message);
}

py::list components(py::handle self) { return py::list(self.attr("sightparts").attr("values")()); }

// The walks take a snapshot: a session created meanwhile waits for the next walk.
nuvra::Task each_component(py::object self, const char* operation) {
  for (py::handle part : components(self)) co_await part.attr(operation)();
  co_return py::none();
}

long perceptor_count(py::object self) {
  long count = 0;
  for (py::handle part : components(self)) {
    const long own = nuvra::int_argument<long>(part.attr("get_perceptor_count")(), "get_perceptor_count()");
    if (__builtin_add_overflow(count, own, &count))
      nuvra::raise(PyExc_OverflowError, "perceptor count passes 2**63 - 1");
  }
  return count;
}

py::list perceptor_names(py::object self) {
  py::list names;
  for (py::handle part : components(self))
    for (py::handle name : part.attr("get_perceptor_names")()) names.append(name);
  return names;
}

py::dict isolation_info(py::object self) {
  py::dict report;
  for (auto [key, part] : nuvra::dict_entries(self.attr("sightparts")))
    report[key] = py::dict("perceptor_count"_a = part.attr("get_perceptor_count")(),
                           "perceptor_names"_a = part.attr("get_perceptor_names")());
  return report;
}

}  // namespace

void add_handlers(nuvra::Class& c) {
  c.method("_handle_sensor_space_info_response", {"self", "request_data", "message"}, handle_sensor_space)
      .method("_handle_perceive_request", {"self", "request_data", "message", "sightpart"}, handle_perceive)
      .method("_handle_reset_request", {"self", "request_data", "message", "sightpart"}, handle_reset)
      .method("reset", {"self"}, [](py::object self) { return each_component(self, "reset"); })
      .method("is_compute_done", {"self"}, [](py::object) -> nuvra::Task { co_return py::bool_(false); })
      .method("get_name", {"self"}, [](py::object) { return py::str("EventPerceptorProcessor"); })
      .method("get_perceptor_count", {"self"}, perceptor_count)
      .method("get_perceptor_names", {"self"}, perceptor_names)
      .method("get_unique_perceptor_names", {"self"},
              [](py::object self) { return py::list(py::type::of(py::dict()).attr("fromkeys")(perceptor_names(self))); })
      .method("get_perceptor_isolation_info", {"self"}, isolation_info)
      .method("get_sightpart_for_unique_id", {"self", "unique_id"},
              [](py::object self, py::object unique_id) {
                nuvra::require_instance(unique_id, &PyUnicode_Type, "unique_id", "get_sightpart_for_unique_id");
                return self.attr("sightparts").attr("get")(unique_id);
              })
      .method("cleanup_all_farcrates", {"self"}, [](py::object self) { return each_component(self, "cleanup_farcrates"); })
      .method("stop_processor", {"self"},
              [](py::object self) -> nuvra::Task {
                co_await self.attr("cleanup_all_farcrates")();
                co_return py::none();
              })
      .method("get_all_sightparts", {"self"}, [](py::object self) { return self.attr("sightparts").attr("copy")(); })
      .method("is_initialized", {"self"}, [](py::object self) { return self.attr("_is_initialized"); });
}

}  // namespace sightrelay
