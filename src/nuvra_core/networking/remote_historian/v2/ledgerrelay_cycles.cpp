// Training results: the cycle-summary file (one part per closed cycle) and the cycle-metrics
// callback, sent in a background task that is kept until it ends.
#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/core/parquet_rows.h"

using namespace pybind11::literals;

namespace ledgerrelay {
namespace {

py::object cycle_schema() {
  py::object pa = bound("pa");
  py::object field = pa.attr("field");
  return pa.attr("schema")(py::make_tuple(
      field("cycle_index", pa.attr("int64")()), field("average_reward", pa.attr("float64")()),
      field("skill_name", pa.attr("string")()), field("total_cycles", pa.attr("int64")()),
      field("is_metadata", pa.attr("bool_")())));
}

void write_cycle_row(py::handle self, py::object index, py::object average, py::object skill, py::object total,
                     bool is_metadata) {
  py::dict row("cycle_index"_a = index, "average_reward"_a = average, "skill_name"_a = skill,
               "total_cycles"_a = total, "is_metadata"_a = is_metadata);
  py::list rows;
  rows.append(row);
  py::object table = bound("pa").attr("Table").attr("from_pylist")(rows, "schema"_a = self.attr("_cycle_schema"));
  self.attr("_cycle_writer").attr("write_table")(table);
}

void write_cycle_metadata(py::object self) {
  if (nuvra::truth(self.attr("_cycle_metadata_written"))) return;
  if (self.attr("_cycle_writer").is_none() || self.attr("_cycle_schema").is_none())
    nuvra::runtime_error("Historian cycle schema not initialized");
  py::object skill = self.attr("skill_name"), total = self.attr("total_cycles");
  write_cycle_row(self, py::int_(0), py::none(), skill.is_none() ? skill : py::str(skill),
                  total.is_none() ? total : py::int_(total), true);
  self.attr("_cycle_metadata_written") = true;
}

void ensure_cycle_writer(py::object self) {
  if (!self.attr("_cycle_writer").is_none()) return;
  py::object parts = self.attr("_cycle_parts_dir");
  if (parts.is_none() || !truthy(parts)) nuvra::runtime_error("Historian cycle schema not initialized");
  if (self.attr("_cycle_schema").is_none()) self.attr("_cycle_schema") = cycle_schema();
  // Held before the writer opens: a writer that fails to open still leaves a file to drop.
  py::object file = start_part(self, "_cycle_parts_dir", "_cycle_part_index", "_cycle_writer_file", "_cycle_part_path");
  self.attr("_cycle_writer") = bound("pq").attr("ParquetWriter")(file, self.attr("_cycle_schema"));
  self.attr("_write_cycle_metadata")();
}

// A cycle part that failed (a full disk) goes whole: its file is dropped, and the metadata row it
// held is written again with the next one.
void discard_cycle_part(py::object self) {
  py::object writer = self.attr("_cycle_writer");
  self.attr("_cycle_writer") = py::none();
  self.attr("_cycle_metadata_written") = false;
  if (!writer.is_none()) {
    try {
      writer.attr("close")();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);  // the write's own failure is the one that leaves
    }
  }
  discard_part(self, "_cycle_writer_file");
}

// cycle_index None: the skill's current count.
void write_cycle_summary(py::object self, py::object average, py::object skill_name, py::object cycle_index) {
  try {
    self.attr("_ensure_cycle_writer")();
    py::object key = skill_key(skill_name);
    if (cycle_index.is_none()) cycle_index = self.attr("_cycle_indices").attr("get")(key, 0);
    write_cycle_row(self, cycle_index, py::float_(average), truthy(key) ? key : py::object(py::none()), py::none(),
                    false);
    py::object writer = self.attr("_cycle_writer");
    writer.attr("close")();
    finish_part(self, "_cycle_writer_file");
    self.attr("_cycle_writer") = py::none();
  } catch (py::error_already_set&) {
    discard_cycle_part(self);
    throw;
  }
}

// Computes and writes the cycle's row first; only then does the count advance and the tally of
// ended episodes start again, so a failed write changes nothing.
void finalize_cycle_summary(py::object self) {
  py::object key = skill_key(self.attr("_current_skill_name"));
  const long ended = nuvra::int_argument<long>(self.attr(keys().ended_episodes), "_cycle_ended_episodes");
  const double sum = nuvra::float_argument(self.attr(keys().ended_reward), "_cycle_ended_reward");
  const double average = ended == 0 ? 0.0 : sum / static_cast<double>(ended);
  py::dict indices = self.attr("_cycle_indices");
  py::int_ next(nuvra::int_argument<long>(indices.attr("get")(key, 0), "cycle index") + 1);
  self.attr("_write_cycle_summary")(average, key, next);
  self.attr("_last_cycle_average_reward")[key] = average;
  indices[key] = next;
  // Less what was counted, not reset: an episode that ended while the row was written (this runs
  // off the loop) belongs to the next cycle.
  self.attr(keys().ended_episodes) = py::int_(nuvra::int_argument<long>(self.attr(keys().ended_episodes), "_cycle_ended_episodes") - ended);
  self.attr(keys().ended_reward) = py::float_(nuvra::float_argument(self.attr(keys().ended_reward), "_cycle_ended_reward") - sum);
}

bool is_training_result_payload(py::object, py::object payload) { return is_training_result(payload); }

py::dict callback_body(py::handle self, py::handle key) {
  py::object index = self.attr("_cycle_indices").attr("get")(key, 0);
  py::object total = self.attr("_skill_total_cycles").attr("get")(key, py::none());
  if (total.is_none()) total = self.attr("total_cycles");
  return py::dict("iteration"_a = nuvra::int_argument<long>(index, "cycle index") - 1,
                  "mean_reward"_a = self.attr("_last_cycle_average_reward").attr("get")(key, 0.0),
                  "skill_name"_a = truthy(key) ? py::object(py::reinterpret_borrow<py::object>(key)) : py::object(py::none()),
                  "total_iterations"_a = total,
                  "steps_per_sec"_a = self.attr("_last_cycle_steps_per_sec").attr("get")(key, py::none()));
}

nuvra::Task fire_cycle_callback(py::object self, py::object skill_name, py::object body) {
  py::object key = skill_key(skill_name);
  if (body.is_none()) body = callback_body(self, key);
  // The job id is one path segment, whatever it holds.
  py::object job = nuvra::import("urllib.parse", "quote")(py::str(self.attr("_job_id")), "safe"_a = "");
  std::string url = nuvra::name_text(self.attr("_callback_url"), "callback_url") + "/internal/jobs/" + text_of(job) +
                    "/cycle-metrics";
  std::string failure;
  try {
    py::object post = bound("requests").attr("post");
    co_await nuvra::import("asyncio", "to_thread")(post, url, "json"_a = body, "timeout"_a = 5);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = error_text(e);
  }
  if (!failure.empty()) log(kDebug, "[EventHistorian] Cycle metrics callback failed: %s", failure);
  co_return py::none();
}

nuvra::Task handle_training_result(py::object self, py::object payload) {
  py::dict p = py::reinterpret_borrow<py::dict>(payload);
  py::object result = p.attr("get")("training_result");
  py::object status = PyDict_Check(result.ptr()) ? result.attr("get")("status") : py::none();
  if (truthy(status) && !status.equal(py::str("success"))) co_return py::none();
  py::object key = skill_key(self.attr("_current_skill_name"));
  self.attr("_last_cycle_steps_per_sec")[key] = p.attr("get")("steps_per_sec");
  // A one-row file write: off the loop like every other.
  co_await in_executor(self, self.attr("_finalize_cycle_summary"));
  co_await self.attr("_drain_pending")();
  py::object url = self.attr("_callback_url"), job = self.attr("_job_id");
  if (!url.is_none() && truthy(url) && !job.is_none() && truthy(job)) {
    // The body is taken now: later cycles must not change what this one reports.
    py::object task = nuvra::import("asyncio", "ensure_future")(
        self.attr("_fire_cycle_callback")(key, callback_body(self, key)));
    py::set tasks = self.attr("_callback_tasks");
    tasks.add(task);
    task.attr("add_done_callback")(tasks.attr("discard"));
  }
  co_return py::none();
}

}  // namespace

bool is_training_result(py::handle payload) {
  if (!PyDict_Check(payload.ptr())) return false;
  PyObject* type = PyDict_GetItemWithError(payload.ptr(), keys().type.ptr());
  if (type == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (type != nullptr && PyUnicode_Check(type) && PyUnicode_CompareWithASCIIString(type, "ppo_training_result") == 0)
    return true;
  PyObject* result = PyDict_GetItemWithError(payload.ptr(), keys().training_result.ptr());
  if (result == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return result != nullptr && PyDict_Check(result);
}

void add_cycles(nuvra::Class& c) {
  c.method("_ensure_cycle_writer", {"self"}, ensure_cycle_writer)
      .method("_write_cycle_metadata", {"self"}, write_cycle_metadata)
      .method("_write_cycle_summary",
              {"self", "average_reward: float", "skill_name: str", "cycle_index: Optional[int] = None"},
              write_cycle_summary)
      .method("_finalize_cycle_summary", {"self"}, finalize_cycle_summary)
      .method("_is_training_result_payload", {"self", "payload: Dict[str, Any]"}, is_training_result_payload)
      .method("_handle_training_result", {"self", "payload: Dict[str, Any]"}, handle_training_result)
      .method("_fire_cycle_callback", {"self", "skill_name: str", "body: Optional[Dict[str, Any]] = None"},
              fire_cycle_callback);
}

}  // namespace ledgerrelay
