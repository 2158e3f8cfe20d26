// The request handlers of EventSimProcessor. Each guards its body and answers an error reply
// instead of raising; the episode state is kept per simulator.
#include <string>

#include "nuvra_core/networking/sim/v2/worldrelay.h"
#include "runtime/argcheck.h"
#include "runtime/episodes.h"
#include "runtime/truth.h"
#include "runtime/unpacking.h"

namespace worldrelay {
namespace {

constexpr int kDebug = 10;

py::object first_truthy(std::initializer_list<py::object> candidates, const char* fallback) {
  for (const py::object& c : candidates)
    if (nuvra::truth(c)) return c;
  return py::str(fallback);
}

// Episode state is keyed by the simulator a component serves.
py::object episode_key(py::handle part) { return first_truthy({part.attr("get_sim_id")()}, "default"); }

long steps_of(py::handle self, py::handle key) {
  return nuvra::int_argument<long>(self.attr("_episode_steps").attr("get")(key, 0), "_episode_steps");
}

// The processor's two shown fields follow the simulator the last request concerned.
void show_episode(py::handle self, py::handle key) {
  self.attr("_current_episode_id") = self.attr("_episode_ids").attr("get")(key);
  self.attr("_episode_step") = steps_of(self, key);
}

py::dict observation(py::handle sensors, py::handle reward, py::handle terminated, py::handle truncated,
                     py::handle info) {
  py::dict r;
  r["sim_sensors"] = sensors;
  r["sim_reward"] = reward;
  r["sim_terminated"] = terminated;
  r["truncated"] = truncated;
  r["info"] = info;
  return r;
}

nuvra::Task handle_make(py::object self, py::object request, py::object message, py::object part) {
  nuvra::require_type(request, &PyDict_Type, "request_data");
  std::string failure;
  try {
    py::object env_init = request.contains("env_init") ? py::object(request["env_init"]) : py::object(py::dict());
    py::object result = co_await part.attr("make")(request.attr("get")("run_id", "default"),
                                                   request.attr("get")("env_id", "default"), env_init);
    py::dict reply;
    reply["type"] = "make_response";
    reply["result"] = result;
    reply["message_id"] = message.attr("message_id");
    reply["correlation_id"] = message.attr("correlation_id");
    reply["episode_step"] = steps_of(self, episode_key(part));
    co_return reply;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::echo_text(e.value());
  }
  log().error("Error in make request: " + failure);
  co_return error_reply(failure, message);
}

nuvra::Task handle_reset(py::object self, py::object request, py::object message, py::object part) {
  nuvra::require_type(request, &PyDict_Type, "request_data");
  py::object key = py::str("default");
  std::string failure;
  try {
    key = episode_key(part);
    py::object sim_id = first_truthy({request.attr("get")("sim_id"), part.attr("get_sim_id")()}, "default");
    log().debug("Reset request for sim_id: " + nuvra::echo_text(sim_id));
    py::dict done = self.attr("sim_done_state");
    if (done.contains(sim_id)) {
      log().debug("Clearing done state for sim_id: " + nuvra::echo_text(sim_id));
      if (PyDict_DelItem(done.ptr(), sim_id.ptr()) != 0) throw py::error_already_set();
    }
    py::object scenario = request.attr("get")("scenario");
    if (!scenario.is_none()) {
      std::string refused;
      bool set = true;
      try {
        co_await part.attr("set_scenario")(scenario);
        log().debug("[EventSimProcessor] Scenario set for sim_id=" + nuvra::echo_text(sim_id) + ": " + nuvra::echo_text(scenario));
      } catch (py::error_already_set& e) {
        nuvra::rethrow_unless_ordinary(e);
        refused = nuvra::echo_text(e.value());
        set = false;
      }
      if (!set)
        log().warning("[EventSimProcessor] Failed to set scenario for sim_id=" + nuvra::echo_text(sim_id) + ": " + refused);
    }
    py::list values = nuvra::exactly_values(co_await part.attr("reset")(), 2, "reset");
    self.attr("_episode_steps")[key] = 0;
    py::object episode_id = first_truthy({request.attr("get")("episode_id"), message.attr("correlation_id")}, "");
    if (!nuvra::truth(episode_id)) episode_id = nuvra::fallback_episode_id();
    self.attr("_episode_ids")[key] = episode_id;
    show_episode(self, key);
    log().debug("[EventSimProcessor] Reset completed for sim_id: " + nuvra::echo_text(sim_id) + ", episode: " + nuvra::echo_text(episode_id));
    co_return observation(values[0], py::float_(0.0), py::bool_(false), py::bool_(false), values[1]);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = "Error in reset request: " + nuvra::echo_text(e.value());
    log_failure(failure, e);
  }
  show_episode(self, key);
  co_return error_reply(failure, message);
}

nuvra::Task handle_step(py::object self, py::object request, py::object message, py::object part) {
  nuvra::require_type(request, &PyDict_Type, "request_data");
  py::object key = py::str("default");
  std::string failure;
  try {
    key = episode_key(part);
    py::object sim_id = first_truthy(
        {part.attr("get_sim_id")(), request.attr("get")("sim_id"), message.attr("unique_id")}, "default");
    show_episode(self, key);
    py::dict done_state = self.attr("sim_done_state");
    if (nuvra::truth(done_state.attr("get")(sim_id))) {
      log().debug("Sim " + nuvra::echo_text(sim_id) + " is done, ignoring step request until reset");
      co_return py::none();
    }
    py::object action = request.attr("get")("action");
    py::object done = request.attr("get")("done", false);
    if (log().enabled(kDebug))
      log().debug("Step request for sim " + nuvra::echo_text(sim_id) + ": action=" + nuvra::echo_text(action) + ", done=" + nuvra::echo_text(done));
    if (action.is_none()) nuvra::value_error("action is required for step request");
    if (nuvra::truth(done)) {
      log().debug("Sim " + nuvra::echo_text(sim_id) + " marked as done, locking until reset");
      done_state[sim_id] = true;
      co_return py::none();
    }
    py::list v = nuvra::exactly_values(co_await part.attr("step")(action), 5, "step");
    self.attr("_episode_steps")[key] = steps_of(self, key) + 1;
    show_episode(self, key);
    if (log().enabled(kDebug))
      log().debug("Step completed successfully for sim " + nuvra::echo_text(sim_id) + ", reward=" + nuvra::echo_text(v[1]) +
                  ", terminated=" + nuvra::echo_text(v[2]));
    co_return observation(v[0], v[1], v[2], v[3], v[4]);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::echo_text(e.value());
    log_failure("Error in step request: " + failure, e);
  }
  show_episode(self, key);
  co_return error_reply(failure, message);
}

// A closed component's simulator is gone: its episode maps and done lock go with it, so they never
// grow with ids that no longer exist. The component stays (it owns the simulator's container).
void forget_episodes(py::handle self, py::handle request, py::handle part) {
  py::object key = episode_key(part);
  py::object sim_id = first_truthy({request.attr("get")("sim_id"), part.attr("get_sim_id")()}, "default");
  self.attr("_episode_ids").attr("pop")(key, py::none());
  self.attr("_episode_steps").attr("pop")(key, py::none());
  self.attr("sim_done_state").attr("pop")(sim_id, py::none());
  self.attr("sim_done_state").attr("pop")(key, py::none());
  log().debug("[EventSimProcessor] Forgot the episodes of closed sim_id: " + nuvra::echo_text(sim_id));
}

// The seven requests outside the episode loop: one component call, one reply shape.
enum class Shape { kSpace, kValue, kBare };

struct Query {
  const char* handler;
  const char* reply_type;
  const char* call;
  const char* prefix;
  Shape shape;
};

constexpr Query kQueries[] = {
    {"_handle_sensor_space_info_request", "sensor_space_info_response", "sensor_space_info",
     "Error in sensor_space_info request: ", Shape::kSpace},
    {"_handle_action_space_info_request", "action_space_info_response", "action_space_info",
     "Error in action_space_info request: ", Shape::kSpace},
    {"_handle_action_space_sample_request", "action_space_sample_response", "action_space_sample",
     "Error in action_space_sample request: ", Shape::kValue},
    {"_handle_set_scenario_request", "set_scenario_response", "set_scenario", "Error in set_scenario request: ",
     Shape::kBare},
    {"_handle_get_scenario_request", "get_scenario_response", "get_scenario", "Error in get_scenario request: ",
     Shape::kValue},
    {"_handle_get_render_request", "get_render_response", "get_render", "Error in get_render request: ",
     Shape::kValue},
    {"_handle_close_request", "close_response", "close", "Error in close request: ", Shape::kBare},
};

nuvra::Task handle_query(const Query& q, py::object self, py::object request, py::object message, py::object part) {
  nuvra::require_type(request, &PyDict_Type, "request_data");
  std::string failure;
  try {
    py::object result;
    if (std::string(q.call) == "set_scenario") {
      py::object scenario = request.attr("get")("scenario");
      if (scenario.is_none()) nuvra::value_error("scenario is required for set_scenario request");
      co_await part.attr("set_scenario")(scenario);
    } else {
      result = co_await part.attr(q.call)();
    }
    if (std::string(q.call) == "close") forget_episodes(self, request, part);
    py::dict reply;
    reply["type"] = q.reply_type;
    if (q.shape == Shape::kSpace) {
      reply["result"] = self.attr("_space_to_json")(result);
      reply["request_id"] = request.attr("get")("request_id");
    } else if (q.shape == Shape::kValue) {
      reply["result"] = result;
    }
    reply["message_id"] = message.attr("message_id");
    reply["correlation_id"] = message.attr("correlation_id");
    co_return reply;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::echo_text(e.value());
  }
  log().error(q.prefix + failure);
  co_return error_reply(failure, message);
}

py::object space_to_json(py::object self, py::object space) {
  py::module_ spaces = py::module_::import("nuvra_core.spaces");
  py::object to_json;
  try {
    to_json = space.attr("to_json");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  py::object candidate = to_json ? to_json() : spaces.attr("convert_to_nuvra_space")(space).attr("to_json")();
  if (!candidate.is_none() && !PyDict_CheckExact(candidate.ptr()))
    nuvra::type_error("Expected dict, got " + nuvra::type_name(candidate).substr(0, 200));
  return candidate;
}

nuvra::Task reset_all(py::object self) {
  py::list parts(self.attr("worldparts").attr("values")());
  for (py::handle part : parts) co_await py::reinterpret_borrow<py::object>(part).attr("reset")();
  self.attr("_episode_steps").attr("clear")();
  self.attr("_episode_step") = 0;
  co_return py::none();
}

}  // namespace

void add_handlers(nuvra::Class& c) {
  const std::vector<std::string> params = {"self", "request_data", "message", "worldpart"};
  c.method("_handle_make_request", params, handle_make)
      .method("_handle_reset_request", params, handle_reset)
      .method("_handle_step_request", params, handle_step)
      .method("reset", {"self"}, reset_all)
      .method("is_compute_done", {"self"}, [](py::object) { return false; });
  for (const Query& q : kQueries)
    c.method(q.handler, params, [&q](py::object self, py::object request, py::object message, py::object part) {
      return handle_query(q, self, request, message, part);
    });
  c.method("_space_to_json", {"self", "space"}, space_to_json);
}

}  // namespace worldrelay
