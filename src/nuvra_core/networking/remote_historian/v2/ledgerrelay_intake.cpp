// Message intake: skill switches, training results and step records into pending rows. A step
// is read and converted whole before any state changes, so a step that fails leaves no trace.
#include <limits>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/text.h"

namespace ledgerrelay {
namespace {

// map[key] for the decoded JSON maps of a step: a null object when absent (or not a dict).
py::object find(py::handle map, const nuvra::Name& key) {
  if (!PyDict_Check(map.ptr())) return {};
  PyObject* v = PyDict_GetItemWithError(map.ptr(), key.ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// map.get(key): None when absent.
py::object get(py::handle map, const nuvra::Name& key) {
  py::object v = find(map, key);
  return v ? v : py::object(py::none());
}

// A key looked up only when the ones before it gave nothing: a step's fields are read once each.
struct Lookup {
  py::handle map;
  const nuvra::Name& key;
};

// `a or b or ...` over lookups, an absent key None: the first truthy value, else the last one as
// it is. Each value's truth is asked once, and `truthy` keeps the answer.
struct Either {
  py::object value;
  bool truthy = false;
};
Either first_truthy(std::initializer_list<Lookup> lookups) {
  Either out;
  for (const Lookup& l : lookups) {
    out.value = find(l.map, l.key);
    if (out.value && ledgerrelay::truthy(out.value)) {
      out.truthy = true;
      return out;
    }
  }
  if (!out.value) out.value = py::none();
  return out;
}

// The first value that is not None: ids, step numbers and times of 0 are real values.
py::object first_present(std::initializer_list<Lookup> lookups) {
  for (const Lookup& l : lookups) {
    py::object v = find(l.map, l.key);
    if (v && !v.is_none()) return v;
  }
  return py::none();
}

// map[key] when it is truthy, else a null object.
py::object truthy_at(py::handle map, const nuvra::Name& key) {
  py::object v = find(map, key);
  return v && truthy(v) ? v : py::object();
}

py::object step_number_of(py::handle v) {
  if (v.is_none()) return py::none();
  py::int_ n(py::reinterpret_borrow<py::object>(v));
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow != 0) nuvra::value_error("step number " + text_of(n) + " does not fit a 64-bit integer");
  return std::move(n);
}

bool is_mapping(py::handle v) { return PyDict_Check(v.ptr()); }

// The observation values and names of a step (names None when there are none).
struct Observation {
  py::list values;
  py::object names = py::none();
};

Observation observation_of(py::handle sim_data, py::handle sim_result, py::handle skill_result) {
  const Keys& k = keys();
  py::object obs = first_truthy({{sim_data, k.observation}, {sim_result, k.sim_sensors}}).value;
  if (obs.is_none()) obs = get(sim_result, k.observation);
  Observation out;
  py::object sensor_names = first_truthy({{skill_result, k.sensor_names}, {sim_result, k.sensor_names}}).value;
  if (PyList_Check(sensor_names.ptr()) && py::len(sensor_names) > 0) {
    py::list names;
    for (py::handle n : sensor_names)
      if (!n.is_none()) names.append(py::str(n));
    out.names = names;
  } else if (is_mapping(obs) && py::len(obs) > 0) {
    out.names = py::list(obs.attr("keys")());
  }
  if (is_mapping(obs)) {
    if (!out.names.is_none()) {
      for (py::handle n : out.names) out.values.append(obs.attr("get")(n));
    } else {
      out.values = py::list(obs.attr("values")());
    }
  } else {
    out.values = py::list(normalize_vector(obs));
  }
  if (py::len(out.values) > 0) return out;
  py::object agent_obs = get(skill_result, keys().nuvra_obs);
  if (is_mapping(agent_obs) && py::len(agent_obs) > 0) {
    out.names = py::list(agent_obs.attr("keys")());
    out.values = py::list(agent_obs.attr("values")());
  }
  return out;
}

void warn_name_count(py::handle self, size_t names, size_t values) {
  if (!nuvra::truth(self.attr("_warned_obs_name_mismatch")))
    log(kWarning,
        "[EventHistorian] Sensor name count (%d) does not match observation length (%d); falling back to s_* columns.",
        names, values);
  self.attr("_warned_obs_name_mismatch") = true;
}

// The step's sensor names as column names, None without names (a conversion: before any state changes).
py::object normalized_names(const Observation& obs) {
  if (obs.names.is_none() || py::len(obs.names) == 0) return py::none();
  return evenprobe_names(obs.names);
}

// Adopts or checks the step's normalised sensor names (only state changes; run after the row
// was built).
void settle_names(py::handle self, const Observation& obs, py::handle normalized) {
  if (normalized.is_none()) return;
  py::object adopted = self.attr(keys().obs_names);
  if (self.attr(keys().writer).is_none() && adopted.is_none()) {
    if (py::len(obs.values) > 0 && py::len(obs.values) == py::len(normalized)) {
      self.attr(keys().obs_names) = normalized;
    } else {
      warn_name_count(self, py::len(normalized), py::len(obs.values));
    }
  } else if (!adopted.is_none() && py::len(adopted) > 0 && !adopted.equal(normalized)) {
    if (!nuvra::truth(self.attr("_warned_obs_name_mismatch"))) {
      log(kWarning,
          "[EventHistorian] Sensor name schema mismatch detected; keeping initial schema to preserve historian columns.");
      self.attr("_warned_obs_name_mismatch") = true;
    } else {
      log(kDebug, "[EventHistorian] Sensor name schema mismatch detected; ignoring.");
    }
  }
}

void record_step(py::object self, py::dict step, py::handle entry_timestamp) {
  const Keys& k = keys();
  py::object sim_data = truthy_at(step, k.sim_data);
  if (!sim_data) sim_data = py::dict();
  Either skill = first_truthy({{step, k.skill_data}, {step, k.agent_data}});
  py::object skill_data = skill.truthy ? std::move(skill.value) : py::dict();
  py::object sim_result = truthy_at(sim_data, k.result), skill_result = truthy_at(skill_data, k.result);
  if (!sim_result) sim_result = sim_data;
  if (!skill_result) skill_result = skill_data;

  Observation obs = observation_of(sim_data, sim_result, skill_result);
  if (!obs.names.is_none() && py::len(obs.values) > 0 && py::len(obs.names) > 0 &&
      py::len(obs.names) != py::len(obs.values)) {
    warn_name_count(self, py::len(obs.names), py::len(obs.values));
    obs.names = py::none();
  }
  py::object action = find(skill_data, k.action);
  if (!action) action = get(skill_result, k.action);
  py::list action_vec(normalize_vector(action));

  py::object episode = first_present({{step, k.episode_id}, {sim_data, k.episode_id}, {skill_data, k.episode_id}});
  py::object number = first_present({{step, k.step_number}, {sim_data, k.step_number}, {skill_data, k.step_number}});
  if (number.is_none())
    number = first_present({{step, k.episode_step}, {sim_data, k.episode_step}, {skill_data, k.episode_step}});
  py::object sim_id = first_truthy({{sim_data, k.sim_id}, {skill_data, k.sim_id}, {sim_result, k.sim_id}}).value;
  Either run = first_truthy({{step, k.run_id}, {sim_data, k.run_id}, {skill_data, k.run_id}});
  py::object run_id = run.truthy ? std::move(run.value) : py::object(self.attr(k.run_id));
  py::object stamp = get(step, k.timestamp);
  if (stamp.is_none()) stamp = py::reinterpret_borrow<py::object>(entry_timestamp);
  py::object reward_val = find(skill_data, k.teacher_reward);
  if (!reward_val) reward_val = get(skill_result, k.teacher_reward);
  if (reward_val.is_none()) reward_val = py::float_(0.0);
  const bool terminated =
      first_truthy({{sim_result, k.sim_terminated}, {sim_result, k.terminated}, {skill_result, k.teacher_terminated}})
          .truthy;
  const bool truncated = first_truthy({{sim_result, k.sim_truncated}, {sim_result, k.truncated},
                                       {skill_result, k.truncated}, {skill_data, k.done}})
                             .truthy;
  Either named = first_truthy({{step, k.scenario}, {sim_result, k.scenario}, {skill_result, k.scenario}});
  py::object scenario = std::move(named.value);
  if (!named.truthy) {
    // The info map is read only when no other place names the scenario.
    py::object info = truthy_at(sim_result, k.info);
    scenario = info ? get(info, k.scenario) : py::object(py::none());
  }

  // Every conversion that can fail happens here, before anything changes.
  using C = PendingRow;
  PendingRow row;
  set_text(row, C::kRunId, run_id);
  set_text(row, C::kSimId, sim_id);
  set_text(row, C::kEpisodeId, episode);
  py::object step_number = step_number_of(number);
  if (step_number.is_none()) row.set_null(C::kStep);
  else row.step = PyLong_AsLongLong(step_number.ptr());
  if (stamp.is_none()) row.set_null(C::kTimestamp);
  else row.timestamp = PyFloat_AS_DOUBLE(py::float_(stamp).ptr());
  set_text(row, C::kSkillName, self.attr(k.current_skill));
  set_text(row, C::kScenario, scenario);
  row.reward = PyFloat_AS_DOUBLE(py::float_(reward_val).ptr());
  row.terminated = terminated;
  row.truncated = truncated;
  row.values.reserve(py::len(obs.values) + py::len(action_vec));
  row.obs_count = append_values(row, obs.values);
  const uint32_t actions = append_values(row, action_vec);
  row.sim_data = sim_data;
  row.skill_data = skill_data;
  py::object normalized = normalized_names(obs);

  // The widths as the vectors were read (a value's __float__ may have changed a list since).
  if (row.obs_count > 0 && self.attr(k.obs_dim).is_none()) self.attr(k.obs_dim) = row.obs_count;
  if (actions > 0 && self.attr(k.act_dim).is_none()) self.attr(k.act_dim) = actions;
  settle_names(self, obs, normalized);
  if (!episode.is_none()) {
    py::str key(episode);
    py::dict rewards = self.attr(k.episode_rewards);
    PyObject* earlier = PyDict_GetItemWithError(rewards.ptr(), key.ptr());
    if (earlier == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // Held: float() of the earlier sum may run code that changes the tally.
    py::object held = py::reinterpret_borrow<py::object>(earlier);
    const double sum = (held ? nuvra::float_argument(held, "episode reward") : 0.0) + row.reward;
    if (terminated || truncated) {
      // An ended episode goes into the cycle's tally at once: only episodes still going keep an
      // entry, so a run that never closes a cycle keeps no entry per episode it ran.
      self.attr(keys().ended_episodes) = py::int_(nuvra::int_argument<long>(self.attr(keys().ended_episodes), "_cycle_ended_episodes") + 1);
      self.attr(keys().ended_reward) = py::float_(nuvra::float_argument(self.attr(keys().ended_reward), "_cycle_ended_reward") + sum);
      rewards.attr("pop")(key, py::none());
    } else {
      rewards[key] = sum;
    }
  }
  pending(self).push_back(shared_row(std::move(row)));
}

void switch_skill(py::object self, py::dict data) {
  py::object named = get(data, keys().skill_name);
  py::object skill = truthy(named) ? named : self.attr("skill_name");
  py::object total = get(data, keys().total_cycles);
  py::object total_int = total.is_none() ? py::object(py::none()) : py::object(py::int_(total));
  // Stored in step and cycle rows: text UTF-8 can hold.
  if (PyUnicode_Check(skill.ptr())) skill = nuvra::clean_str(skill);
  py::object key = skill_key(skill);
  self.attr(keys().current_skill) = skill.is_none() || !truthy(skill) ? py::object(py::none()) : skill;
  py::dict indices = self.attr("_cycle_indices");
  if (!indices.contains(key)) indices[key] = 0;
  if (!total_int.is_none()) self.attr("_skill_total_cycles")[key] = total_int;
}

nuvra::Task process_message(py::object self, py::object message) {
  if (!nuvra::truth(self.attr(keys().is_initialized))) {
    log(kWarning, "[EventHistorian] Not initialized; skipping message");
    co_return py::none();
  }
  py::object data = message.attr(keys().data);
  if (data.is_none() || !truthy(data)) data = py::dict();
  if (!PyDict_Check(data.ptr())) {
    log(kWarning, "[EventHistorian] Invalid step payload: %s", py::type::of(data));
    co_return py::none();
  }
  py::dict step = py::reinterpret_borrow<py::dict>(data);
  py::object type = get(step, keys().type);
  if (PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), "skill_training_started") == 0) {
    switch_skill(self, step);
  } else if (is_training_result(step)) {
    co_await self.attr("_handle_training_result")(step);
  } else {
    // The entry's time, refused unless it is a number, as a float object: its own when it is one.
    py::object stamp = message.attr(keys().timestamp);
    if (!PyFloat_CheckExact(stamp.ptr())) stamp = py::float_(nuvra::float_argument(stamp, "timestamp"));
    record_step(self, step, stamp);
  }
  co_return py::none();
}

}  // namespace

void add_intake(nuvra::Class& c) {
  c.method("process_message", {"self", "message: EventMessage"}, process_message);
}

}  // namespace ledgerrelay
