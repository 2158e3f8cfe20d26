// nuvra_core.networking.remote_historian.v2.ledgerrelay: the historian node. It records episode
// steps and training cycles from two streams in Parquet part files, merged at shutdown. An entry
// is acknowledged only once its row is in a closed part file, so a crash may repeat a row but
// never loses one.
#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"

#include <stdexcept>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/core/parquet_rows.h"
#include "runtime/nesting.h"
#include "runtime/text.h"

namespace ledgerrelay {
namespace {

py::module_* g_module = nullptr;  // leaked with the module

std::string sanitize_filename(py::handle value) {
  nuvra::require_instance_or_none(value, &PyUnicode_Type, "value");
  if (value.is_none()) return "unknown";
  return nuvra::core::sanitize_filename(nuvra::str_text(value));
}

py::str normalize_field_name(py::handle value) {
  nuvra::require_instance_or_none(value, &PyUnicode_Type, "value");
  if (value.is_none()) return py::str("");
  return py::str(nuvra::core::normalize_field_name(nuvra::str_text(value)));
}

nuvra::Task init(py::object self) {
  py::object output_path = self.attr("output_path");
  nuvra::name_text(output_path, "output_path");  // refused before anything is made
  nuvra::import("os", "makedirs")(output_path, py::arg("exist_ok") = true);
  std::string base = "v2_event_historian_" + sanitize_filename(self.attr("run_id"));
  py::object skill = self.attr("skill_name");
  if (!skill.is_none() && truthy(skill)) base += "_" + sanitize_filename(skill);
  // Both names reserved now: another historian on this output takes names of its own.
  reserve_outputs(self, base);
  worker(self);
  self.attr("_is_initialized") = true;
  log(kDebug, "[EventHistorian] Initialized output: %s", self.attr("_output_file"));
  log(kDebug, "[EventHistorian] Initialized cycle output: %s", self.attr("_cycle_output_file"));
  co_return py::none();
}

py::object total_cycles_arg(py::object value) {
  if (value.is_none() || (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()))) return value;
  if (PyFloat_Check(value.ptr()) || PyBool_Check(value.ptr())) return py::int_(value);
  nuvra::argument_type_error({}, "total_cycles", "int or None", value);
}

void construct(py::object self, py::object redis_url, py::object input_topic, py::object output_topic,
               py::object consumer_group, py::object output_path, py::object skill_name, py::object include_raw_json,
               py::object training_results_topic, py::object total_cycles, py::object callback_url, py::object job_id,
               py::object max_pending_rows) {
  for (auto [value, name] : {std::pair{redis_url, "redis_url"}, {input_topic, "input_topic"},
                             {output_topic, "output_topic"}, {consumer_group, "consumer_group"},
                             {output_path, "output_path"}})
    nuvra::require_instance(value, &PyUnicode_Type, name);
  for (auto [value, name] : {std::pair{skill_name, "skill_name"}, {training_results_topic, "training_results_topic"},
                             {callback_url, "callback_url"}, {job_id, "job_id"}})
    nuvra::require_instance_or_none(value, &PyUnicode_Type, name);
  // The callback's address is built from these: text UTF-8 cannot carry is refused here, naming them.
  for (auto [value, name] : {std::pair{callback_url, "callback_url"}, {job_id, "job_id"}})
    if (!value.is_none()) nuvra::name_text(value, name);
  total_cycles = total_cycles_arg(total_cycles);
  const long cap = nuvra::whole_number(max_pending_rows, "max_pending_rows");
  if (cap < 1) nuvra::value_error("max_pending_rows must be at least 1, not " + std::to_string(cap));

  bound("EventBase").attr("__init__")(self, py::arg("redis_url") = redis_url, py::arg("input_topic") = input_topic,
                                      py::arg("output_topic") = output_topic,
                                      py::arg("consumer_group") = consumer_group);
  self.attr("output_path") = output_path;
  self.attr("skill_name") = skill_name;
  self.attr("include_raw_json") = py::bool_(truthy(include_raw_json));
  self.attr("run_id") = bound("settings").attr("settings").attr("RUN_ID");
  self.attr("training_results_topic") = training_results_topic;
  self.attr("total_cycles") = total_cycles;
  py::object url = py::none();
  if (!callback_url.is_none() && truthy(callback_url)) url = callback_url.attr("rstrip")("/");
  self.attr("_callback_url") = url;
  self.attr("_job_id") = job_id;
  self.attr("_is_initialized") = false;
  for (const char* name : {"_writer", "_schema", "_obs_dim", "_act_dim", "_obs_names", "_obs_fields", "_flush_lock",
                           "_output_file", "_parts_dir"})
    self.attr(name) = py::none();
  self.attr("_warned_obs_name_mismatch") = false;
  self.attr("_pending") = pending_rows();
  self.attr("_part_index") = 0;
  for (const char* name : {"_cycle_writer", "_cycle_schema", "_cycle_output_file", "_cycle_parts_dir", "_part_path",
                           "_cycle_part_path", "_cycle_writer_file"})
    self.attr(name) = py::none();
  self.attr("_cycle_part_index") = 0;
  self.attr("_cycle_metadata_written") = false;
  self.attr("_part_locks") = py::dict();  // parts folder -> descriptor holding its lock
  self.attr("_adopted_parts") = py::list();
  self.attr("_cycle_adopted_parts") = py::list();
  self.attr("_batch_ids") = py::none();
  self.attr("_current_skill_name") = skill_name;
  for (const char* name : {"_cycle_indices", "_skill_total_cycles", "_cycle_episode_rewards",
                           "_last_cycle_average_reward", "_last_cycle_steps_per_sec"})
    self.attr(name) = py::dict();
  // Episodes ended since the last cycle closed: how many, and their rewards summed.
  self.attr("_cycle_ended_episodes") = 0;
  self.attr("_cycle_ended_reward") = 0.0;
  // Delivery bookkeeping: the (stream, entry id) of each pending row, the part being written,
  // the drain cap and the callback tasks in flight.
  self.attr("_pending_ids") = py::list();
  self.attr("_writer_file") = py::none();
  self.attr("max_pending_rows") = cap;
  // Rows taken out of the pending list by a flush under way; whether parts fail to write, and
  // when a failed write is tried again (see note_failure).
  self.attr("_rows_in_flight") = 0;
  self.attr("_worker") = py::none();
  self.attr("_write_failing") = false;
  self.attr("_write_retry_at") = 0.0;
  self.attr("_callback_tasks") = py::set();
  // Rows and parts written since the last compaction was queued, and that compaction.
  self.attr("_unmerged_rows") = 0;
  self.attr("_unmerged_parts") = 0;
  self.attr("_compaction") = py::none();
}

void init_functions(py::module_& m) {
  nuvra::def(m, "_sanitize_filename", {"value: Optional[str]"}, sanitize_filename,
             "One file-name component: 'unknown' when empty, runs outside [A-Za-z0-9._-] as one '-'.");
  nuvra::def(m, "_normalize_vector", {"value: Any"}, [](py::object v) { return normalize_vector(v); },
             "A step value as a list: None empty, lists as they are, mappings by sorted key, scalars alone.");
  nuvra::def(m, "_normalize_field_name", {"value: Optional[str]"}, normalize_field_name,
             "A column-safe name: trimmed, runs outside [A-Za-z0-9_] as '_', no '_' at the ends, lower case.");
  nuvra::def(m, "_evenprobe_names", {"names: List[Optional[str]]"}, [](py::object n) { return evenprobe_names(n); },
             "Sensor names as distinct observation column names ('s_<i>' for names that clean to nothing).");
  nuvra::def(m, "_coerce_float", {"value: Any"}, [](py::object v) -> py::object {
    auto d = coerce_float(v);
    return d ? py::object(py::float_(*d)) : py::object(py::none());
  }, "A float64 cell: float(value), one-element lists unwrapped, None where there is no such number.");
}

void init_class(py::module_& m) {
  nuvra::Class c(m, "EventHistorianProcessor", {bound("EventBase")});
  c.doc("Consumes episode steps and writes a flattened parquet dataset.");
  c.init({"self", "redis_url: str = 'redis://localhost:6379'", "input_topic: str = 'nuvra.episodes'",
          "output_topic: str = 'nuvra.episodes'", "consumer_group: str = 'nuvra-historian-group'",
          "output_path: str = './historian_output'", "skill_name: Optional[str] = None",
          "include_raw_json: bool = False", "training_results_topic: Optional[str] = 'nuvra.ppo.training_results'",
          "total_cycles: Optional[int] = None", "callback_url: Optional[str] = None", "job_id: Optional[str] = None",
          "max_pending_rows: int = 10000"},
         construct);
  c.method("init", {"self"}, init);
  add_loop(c);
  add_rows(c);
  add_cycles(c);
  add_intake(c);
  add_pending(m, c);
  c.build();
}

}  // namespace

py::module_& module() { return *g_module; }

py::object bound(const char* name) { return module().attr(name); }

const Keys& keys() {
  static const Keys k;
  return k;
}

const nuvra::StdLogger& logger() {
  static const nuvra::StdLogger l("nuvra_core.networking.remote_historian.v2.ledgerrelay");
  return l;
}

std::optional<double> coerce_float(py::handle value) {
  PyObject* o = value.ptr();
  if (o == Py_None) return {};
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    if (PySequence_Fast_GET_SIZE(o) != 1) return {};
    // A list that holds itself, or one nested very deep, ends in a ValueError, not a stack overflow.
    thread_local int depth = 0;
    nuvra::WalkLevel level(depth, "A float value");
    // Held: the value's __float__ may empty the list that holds it.
    py::object only = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, 0));
    return coerce_float(only);
  }
  PyObject* f = PyNumber_Float(o);
  if (f == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return {};
    }
    throw py::error_already_set();
  }
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

py::object normalize_vector(py::handle value) {
  if (value.is_none()) return py::list();
  if (PyList_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyTuple_Check(value.ptr())) return py::list(py::reinterpret_borrow<py::object>(value));
  if (nuvra::has_attr(value, "tolist")) {
    py::object out = value.attr("tolist")();
    if (!PyList_Check(out.ptr()))
      nuvra::type_error("tolist() of a " + nuvra::type_name(value) + " gave " + nuvra::type_name(out) + ", not a list");
    return out;
  }
  if (py::isinstance(value, nuvra::import("collections.abc", "Mapping"))) {
    py::list out;
    for (py::handle key : nuvra::import("builtins", "sorted")(value.attr("keys")())) out.append(value[key]);
    return std::move(out);
  }
  py::list out;
  out.append(value);
  return std::move(out);
}

py::list evenprobe_names(py::handle names) {
  nuvra::require_instance(names, &PyList_Type, "names");
  std::vector<std::string> raw;
  for (py::handle n : names) raw.push_back(nuvra::str_text(normalize_field_name(n)));
  py::list out;
  for (const std::string& name : nuvra::core::observation_names(raw)) out.append(name);
  return out;
}

// Run once on the writer thread: its C++ exception state (thread-local, made at its first throw)
// exists before memory runs short.
void ready_thread() {
  try {
    throw std::runtime_error("ready");
  } catch (const std::runtime_error&) {
  }
}

py::object worker(py::handle self) {
  py::object current = self.attr("_worker");
  if (!current.is_none()) return current;
  py::object pool = nuvra::import("concurrent.futures", "ThreadPoolExecutor")(
      py::arg("max_workers") = 1, py::arg("thread_name_prefix") = "historian-writer");
  pool.attr("submit")(py::cpp_function(ready_thread)).attr("result")();
  self.attr("_worker") = pool;
  return pool;
}

void stop_worker(py::handle self) {
  py::object current = self.attr("_worker");
  self.attr("_worker") = py::none();
  // Not waited for: a write a cancelled caller left still finishes on it.
  if (!current.is_none()) current.attr("shutdown")(py::arg("wait") = false);
}

bool truthy(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

std::string text_of(py::handle value) { return nuvra::str_text(value); }

// Errors may quote an entry's text: bounded like every echo of it.
std::string error_text(const py::error_already_set& e) { return nuvra::echo_text(e.value()); }

}  // namespace ledgerrelay

NUVRA_MODULE(ledgerrelay, m) {
  ledgerrelay::g_module = new py::module_(m);
  m.doc() = "The historian node: episode steps and training cycles from Redis Streams into Parquet files.";
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")(
      "nuvra_core.networking.remote_historian.v2.ledgerrelay");
  m.attr("EventBase") = nuvra::import("nuvra_core.networking.tidecore", "EventBase");
  m.attr("EventMessage") = nuvra::import("nuvra_core.networking.tidecore", "EventMessage");
  m.attr("JsonEncoder") = nuvra::import("nuvra_core.networking.notewriter", "JsonEncoder");
  m.attr("settings") = py::module_::import("nuvra_core.settings");
  m.attr("pa") = py::module_::import("pyarrow");
  m.attr("pq") = py::module_::import("pyarrow.parquet");
  m.attr("requests") = py::module_::import("requests");
  try {
    m.attr("redis") = py::module_::import("redis.asyncio");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("redis") = py::module_::import("redis");
  }
  ledgerrelay::init_functions(m);
  ledgerrelay::add_row_functions(m);
  ledgerrelay::init_class(m);
}
