// Message intake: skill switches, training results and step records into pending rows. A step
// is read and converted whole before any state changes, so a step that fails leaves no trace.
#include <cstring>
#include <limits>
#include <optional>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/text.h"

namespace ledgerrelay {
namespace {

// The keys the intake reads from a step's maps.
enum Field : uint8_t { fSimData, fSkillData, fAgentData, fResult, fObservation, fSimSensors, fSensorNames, fNuvraObs,
                       fAction, fEpisodeId, fStepNumber, fEpisodeStep, fSimId, fRunId, fTimestamp, fTeacherReward,
                       fSimTerminated, fTerminated, fTeacherTerminated, fSimTruncated, fTruncated, fDone, fInfo,
                       fScenario, fType, fTrainingResult, kFields };

const std::array<PyObject*, kFields>& field_names() {
  const Keys& k = keys();
  static const std::array<PyObject*, kFields> names{
      k.sim_data.ptr(),       k.skill_data.ptr(),     k.agent_data.ptr(),         k.result.ptr(),
      k.observation.ptr(),    k.sim_sensors.ptr(),    k.sensor_names.ptr(),       k.nuvra_obs.ptr(),
      k.action.ptr(),         k.episode_id.ptr(),     k.step_number.ptr(),        k.episode_step.ptr(),
      k.sim_id.ptr(),         k.run_id.ptr(),         k.timestamp.ptr(),          k.teacher_reward.ptr(),
      k.sim_terminated.ptr(), k.terminated.ptr(),     k.teacher_terminated.ptr(), k.sim_truncated.ptr(),
      k.truncated.ptr(),      k.done.ptr(),           k.info.ptr(),               k.scenario.ptr(),
      k.type.ptr(),           k.training_result.ptr()};
  return names;
}

// A str's hash, as cached in it.
Py_hash_t hash_of(PyObject* text) {
  Py_hash_t h = reinterpret_cast<PyASCIIObject*>(text)->hash;
  if (h == -1 && (h = PyObject_Hash(text)) == -1) throw py::error_already_set();
  return h;
}

// Which field a str key names (kFields for none): its hash in a small open table of the names,
// then its text, as a dict compares str keys.
Field field_of(PyObject* key) {
  struct Slot {
    PyObject* name = nullptr;
    Py_hash_t hash = 0;
    Field field = kFields;
  };
  constexpr size_t kSlots = 64;  // a power of two, over twice the names
  static const auto table = [] {
    std::array<Slot, kSlots> t{};
    for (uint8_t f = 0; f < kFields; ++f) {
      PyObject* name = field_names()[f];
      size_t at = static_cast<size_t>(hash_of(name));
      while (t[at % kSlots].name != nullptr) ++at;
      t[at % kSlots] = Slot{name, hash_of(name), static_cast<Field>(f)};
    }
    return t;
  }();
  const Py_hash_t hash = hash_of(key);
  for (size_t at = static_cast<size_t>(hash);; ++at) {
    const Slot& slot = table[at % kSlots];
    if (slot.name == nullptr) return kFields;
    if (slot.name == key) return slot.field;
    if (slot.hash == hash && PyUnicode_GET_LENGTH(slot.name) == PyUnicode_GET_LENGTH(key) &&
        PyUnicode_KIND(slot.name) == PyUnicode_KIND(key) &&
        std::memcmp(PyUnicode_DATA(slot.name), PyUnicode_DATA(key),
                    static_cast<size_t>(PyUnicode_GET_LENGTH(key)) * PyUnicode_KIND(key)) == 0)
      return slot.field;
  }
}

// One of a step's decoded maps, its fields read in one pass over its entries (a snapshot, each
// value found held): a step reads some 25 keys, most of them absent, from maps of a few entries.
// A large map, or one with a key that is not a str, is looked up key by key instead. Anything
// but a dict has no fields.
class Fields {
 public:
  explicit Fields(py::handle map) {
    if (!PyDict_Check(map.ptr())) return;
    map_ = py::reinterpret_borrow<py::object>(map);
    if (PyDict_GET_SIZE(map.ptr()) > kScanLimit) return;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next runs no Python code, and a str's hash and text are its own.
    while (PyDict_Next(map.ptr(), &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) {
        release();
        return;
      }
      const Field f = field_of(key);
      if (f == kFields || values_[f] != nullptr) continue;
      Py_INCREF(value);
      values_[f] = value;
      found_[count_++] = f;
    }
    scanned_ = true;
  }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  ~Fields() { release(); }

  // map[key]: a null object when absent.
  py::object find(Field f) const {
    if (scanned_ || !map_) return py::reinterpret_borrow<py::object>(values_[f]);
    PyObject* v = PyDict_GetItemWithError(map_.ptr(), field_names()[f]);
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
  }
  // map.get(key): None when absent.
  py::object get(Field f) const {
    py::object v = find(f);
    return v ? v : py::object(py::none());
  }

 private:
  void release() {
    for (uint8_t i = 0; i < count_; ++i) Py_CLEAR(values_[found_[i]]);
    count_ = 0;
  }
  static constexpr Py_ssize_t kScanLimit = 32;
  py::object map_;
  std::array<PyObject*, kFields> values_{};  // held, each once
  std::array<Field, kFields> found_{};
  uint8_t count_ = 0;
  bool scanned_ = false;
};

// A key looked up only when the ones before it gave nothing: a step's fields are read once each.
struct Lookup {
  const Fields& map;
  Field key;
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
    out.value = l.map.find(l.key);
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
    py::object v = l.map.find(l.key);
    if (v && !v.is_none()) return v;
  }
  return py::none();
}

// map[key] when it is truthy, else a null object.
py::object truthy_at(const Fields& map, Field key) {
  py::object v = map.find(key);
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

Observation observation_of(const Fields& sim_data, const Fields& sim_result, const Fields& skill_result) {
  py::object obs = first_truthy({{sim_data, fObservation}, {sim_result, fSimSensors}}).value;
  if (obs.is_none()) obs = sim_result.get(fObservation);
  Observation out;
  py::object sensor_names = first_truthy({{skill_result, fSensorNames}, {sim_result, fSensorNames}}).value;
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
  py::object agent_obs = skill_result.get(fNuvraObs);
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

void record_step(py::object self, const Fields& step, py::handle entry_timestamp) {
  const Keys& k = keys();
  py::object sim_map = truthy_at(step, fSimData);
  if (!sim_map) sim_map = py::dict();
  Either skill = first_truthy({{step, fSkillData}, {step, fAgentData}});
  py::object skill_map = skill.truthy ? std::move(skill.value) : py::dict();
  const Fields sim_data(sim_map), skill_data(skill_map);
  // A map without a truthy "result" is its own result.
  const py::object sim_result_map = truthy_at(sim_data, fResult), skill_result_map = truthy_at(skill_data, fResult);
  const std::optional<Fields> sim_own = sim_result_map ? std::optional<Fields>(std::in_place, sim_result_map) : std::nullopt;
  const std::optional<Fields> skill_own = skill_result_map ? std::optional<Fields>(std::in_place, skill_result_map) : std::nullopt;
  const Fields& sim_result = sim_own ? *sim_own : sim_data;
  const Fields& skill_result = skill_own ? *skill_own : skill_data;

  Observation obs = observation_of(sim_data, sim_result, skill_result);
  if (!obs.names.is_none() && py::len(obs.values) > 0 && py::len(obs.names) > 0 &&
      py::len(obs.names) != py::len(obs.values)) {
    warn_name_count(self, py::len(obs.names), py::len(obs.values));
    obs.names = py::none();
  }
  py::object action = skill_data.find(fAction);
  if (!action) action = skill_result.get(fAction);
  py::list action_vec(normalize_vector(action));

  py::object episode = first_present({{step, fEpisodeId}, {sim_data, fEpisodeId}, {skill_data, fEpisodeId}});
  py::object number = first_present({{step, fStepNumber}, {sim_data, fStepNumber}, {skill_data, fStepNumber}});
  if (number.is_none()) number = first_present({{step, fEpisodeStep}, {sim_data, fEpisodeStep}, {skill_data, fEpisodeStep}});
  py::object sim_id = first_truthy({{sim_data, fSimId}, {skill_data, fSimId}, {sim_result, fSimId}}).value;
  Either run = first_truthy({{step, fRunId}, {sim_data, fRunId}, {skill_data, fRunId}});
  py::object run_id = run.truthy ? std::move(run.value) : py::object(self.attr(k.run_id));
  py::object stamp = step.get(fTimestamp);
  if (stamp.is_none()) stamp = py::reinterpret_borrow<py::object>(entry_timestamp);
  py::object reward_val = skill_data.find(fTeacherReward);
  if (!reward_val) reward_val = skill_result.get(fTeacherReward);
  if (reward_val.is_none()) reward_val = py::float_(0.0);
  const bool terminated =
      first_truthy({{sim_result, fSimTerminated}, {sim_result, fTerminated}, {skill_result, fTeacherTerminated}}).truthy;
  const bool truncated =
      first_truthy({{sim_result, fSimTruncated}, {sim_result, fTruncated}, {skill_result, fTruncated}, {skill_data, fDone}})
          .truthy;
  Either named = first_truthy({{step, fScenario}, {sim_result, fScenario}, {skill_result, fScenario}});
  py::object scenario = std::move(named.value);
  if (!named.truthy) {
    // The info map is read only when no other place names the scenario.
    py::object info = truthy_at(sim_result, fInfo);
    scenario = info ? Fields(info).get(fScenario) : py::object(py::none());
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
  // The step's maps are kept only for the raw JSON columns: otherwise the decoded step is freed
  // as soon as it is read, not held until its row is written.
  static const nuvra::Name raw_json("include_raw_json");
  if (nuvra::truth(self.attr(raw_json))) {
    row.sim_data = sim_map;
    row.skill_data = skill_map;
  }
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

// data.get(key) of a dict.
py::object dict_get(py::handle data, const nuvra::Name& key) {
  PyObject* v = PyDict_GetItemWithError(data.ptr(), key.ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return v != nullptr ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

void switch_skill(py::object self, py::dict data) {
  py::object named = dict_get(data, keys().skill_name);
  py::object skill = truthy(named) ? named : self.attr("skill_name");
  py::object total = dict_get(data, keys().total_cycles);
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
  const Fields fields(step);
  py::object type = fields.get(fType);
  const bool named_type = PyUnicode_Check(type.ptr());
  if (named_type && PyUnicode_CompareWithASCIIString(type.ptr(), "skill_training_started") == 0) {
    switch_skill(self, step);
  } else if ((named_type && PyUnicode_CompareWithASCIIString(type.ptr(), "ppo_training_result") == 0) ||
             PyDict_Check(fields.get(fTrainingResult).ptr())) {  // what is_training_result asks, from the fields read
    co_await self.attr("_handle_training_result")(step);
  } else {
    // The entry's time, refused unless it is a number, as a float object: its own when it is one.
    py::object stamp = message.attr(keys().timestamp);
    if (!PyFloat_CheckExact(stamp.ptr())) stamp = py::float_(nuvra::float_argument(stamp, "timestamp"));
    record_step(self, fields, stamp);
  }
  co_return py::none();
}

}  // namespace

void add_intake(nuvra::Class& c) {
  c.method("process_message", {"self", "message: EventMessage"}, process_message);
}

}  // namespace ledgerrelay
