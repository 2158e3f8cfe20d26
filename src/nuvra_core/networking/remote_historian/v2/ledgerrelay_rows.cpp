// The step file: its schema, the per-flush column building (native buffers handed to Arrow
// whole), draining pending rows with their acknowledgement, and merging part files.
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/argcheck.h"
#include "runtime/core/parquet_rows.h"
#include "runtime/free_memory.h"
#include "runtime/stream_recovery.h"
#include "runtime/streams.h"

namespace fs = std::filesystem;
using namespace pybind11::literals;
using nuvra::core::BoolColumn;
using nuvra::core::FixedColumn;
using nuvra::core::TextColumn;
using nuvra::core::Validity;

namespace ledgerrelay {
namespace {

constexpr const char* kFixed[] = {"run_id",     "sim_id",   "episode_id", "step_number", "timestamp",
                                  "skill_name", "scenario", "reward",     "terminated",  "truncated"};

long optional_long(py::handle value, const char* name) {
  return value.is_none() ? 0 : nuvra::int_argument<long>(value, name);
}

// The part metadata key of its rows' entries ("<stream> <id>" each, in row order).
constexpr const char* kEntryIdsKey = "nuvra.entry_ids";

// Observation column names, made unique among every column of the schema.
std::vector<std::string> observation_fields(py::handle self, long obs_dim, long act_dim, bool raw_json) {
  std::vector<std::string> names;
  py::object adopted = self.attr("_obs_names");
  if (!adopted.is_none() && py::len(adopted) > 0 && static_cast<long>(py::len(adopted)) == obs_dim) {
    for (py::handle n : adopted) names.push_back(nuvra::str_text(n));
  } else {
    for (long i = 0; i < obs_dim; ++i) names.push_back("s_" + std::to_string(i));
  }
  std::unordered_set<std::string> taken(std::begin(kFixed), std::end(kFixed));
  for (long i = 0; i < act_dim; ++i) taken.insert("a_" + std::to_string(i));
  if (raw_json) taken.insert({"sim_data_json", "skill_data_json"});
  for (size_t i = 0; i < names.size(); ++i) names[i] = nuvra::core::unique_name(names[i], i, taken);
  return names;
}

py::object build_schema(py::handle self, long obs_dim, long act_dim) {
  py::object pa = bound("pa");
  const bool raw_json = nuvra::truth(self.attr("include_raw_json"));
  py::object text = pa.attr("string")(), i64 = pa.attr("int64")(), f64 = pa.attr("float64")(), flag = pa.attr("bool_")();
  py::list fields;
  py::object field = pa.attr("field");
  for (const char* name : {"run_id", "sim_id", "episode_id"}) fields.append(field(name, text));
  fields.append(field("step_number", i64));
  fields.append(field("timestamp", f64));
  fields.append(field("skill_name", text));
  fields.append(field("scenario", text));
  fields.append(field("reward", f64));
  fields.append(field("terminated", flag));
  fields.append(field("truncated", flag));
  py::list obs_fields;
  for (const std::string& name : observation_fields(self, obs_dim, act_dim, raw_json)) {
    obs_fields.append(name);
    fields.append(field(name, f64));
  }
  for (long i = 0; i < act_dim; ++i) fields.append(field("a_" + std::to_string(i), f64));
  if (raw_json) {
    fields.append(field("sim_data_json", text));
    fields.append(field("skill_data_json", text));
  }
  self.attr("_obs_fields") = obs_fields;
  return pa.attr("schema")(fields);
}

void ensure_writer(py::object self) {
  if (!self.attr("_writer").is_none()) return;
  py::object obs_dim = self.attr("_obs_dim"), act_dim = self.attr("_act_dim"), parts = self.attr("_parts_dir");
  if (obs_dim.is_none() || act_dim.is_none() || parts.is_none() || !truthy(parts))
    nuvra::runtime_error("Historian schema not initialized");
  if (self.attr("_schema").is_none()) self.attr("_schema") = build_schema(self, nuvra::int_argument<long>(obs_dim, "_obs_dim"), nuvra::int_argument<long>(act_dim, "_act_dim"));
  std::string part;
  const std::string path = start_part(self, "_parts_dir", "_part_index", &part);
  // The ids of the batch's entries go in the part's metadata: the merge keeps one row per entry.
  py::object schema = self.attr("_schema");
  py::object ids = self.attr("_batch_ids");
  if (!ids.is_none()) {
    py::dict metadata;
    metadata[py::bytes(kEntryIdsKey)] = nuvra::plain_json(ids);
    schema = schema.attr("with_metadata")(metadata);
  }
  self.attr("_writer") = bound("pq").attr("ParquetWriter")(path, schema);
  self.attr("_writer_path") = path;
  self.attr("_part_path") = part;
}

void warn_truncated(const char* label, size_t length, long target) {
  log(kWarning, "[EventHistorian] %s vector length %d exceeds schema %d; truncating", label, length, target);
}

py::list coerce_vector(py::object self, py::object vector, py::object target, py::object label) {
  nuvra::require_instance(vector, &PyList_Type, "vector");
  nuvra::require_int(target, "target_len");
  const long n = nuvra::int_argument<long>(target, "target_len");
  const size_t length = py::len(vector);
  if (static_cast<long>(length) > n) warn_truncated(text_of(label).c_str(), length, n);
  py::list out;
  for (long i = 0; i < n; ++i) {
    auto d = static_cast<size_t>(i) < length ? coerce_float(vector[py::int_(i)]) : std::nullopt;
    out.append(d ? py::object(py::float_(*d)) : py::object(py::none()));
  }
  return out;
}

py::object required_key(py::handle row, const char* key) {
  PyObject* v = PyDict_GetItemWithError(row.ptr(), py::str(key).ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (v == nullptr) nuvra::key_error(key);
  return py::reinterpret_borrow<py::object>(v);
}

py::str json_text(py::handle data) { return py::str(nuvra::envelope_json(data).attr("decode")("ascii")); }

py::dict materialize_row(py::object self, py::object row) {
  nuvra::require_instance(row, &PyDict_Type, "row", "_materialize_row");
  py::object obs = required_key(row, "_obs_vec"), action = required_key(row, "_action_vec");
  py::object sim = required_key(row, "_sim_data"), skill = required_key(row, "_skill_data");
  py::dict flat;
  for (auto item : py::reinterpret_borrow<py::dict>(row))
    if (!text_of(item.first).starts_with("_")) flat[item.first] = item.second;
  py::list obs_values = coerce_vector(self, obs, py::int_(optional_long(self.attr("_obs_dim"), "_obs_dim")), py::str("obs"));
  py::list act_values = coerce_vector(self, action, py::int_(optional_long(self.attr("_act_dim"), "_act_dim")), py::str("action"));
  py::object fields = self.attr("_obs_fields");
  const size_t named = fields.is_none() ? 0 : py::len(fields);
  for (size_t i = 0; i < py::len(obs_values); ++i)
    flat[i < named ? py::object(fields[py::int_(i)]) : py::object(py::str("s_" + std::to_string(i)))] = obs_values[i];
  for (size_t i = 0; i < py::len(act_values); ++i) flat[py::str("a_" + std::to_string(i))] = act_values[i];
  if (nuvra::truth(self.attr("include_raw_json"))) {
    flat["sim_data_json"] = json_text(sim);
    flat["skill_data_json"] = json_text(skill);
  }
  return flat;
}

// Arrow arrays over native buffers.
py::object buffer(const void* data, size_t bytes) {
  return bound("pa").attr("py_buffer")(py::bytes(static_cast<const char*>(data), bytes));
}
py::object bitmap(const Validity& v) {
  return v.null_count() == 0 ? py::object(py::none()) : buffer(v.bits().data(), v.bits().size());
}
template <class T>
py::object array_of(const FixedColumn<T>& c, py::object type) {
  const size_t n = c.values().size();
  return bound("pa").attr("Array").attr("from_buffers")(
      type, n, py::make_tuple(bitmap(c.validity()), buffer(c.values().data(), n * sizeof(T))), c.validity().null_count());
}
py::object array_of(const BoolColumn& c) {
  return bound("pa").attr("Array").attr("from_buffers")(
      bound("pa").attr("bool_")(), c.validity().size(),
      py::make_tuple(bitmap(c.validity()), buffer(c.values().bits().data(), c.values().bits().size())),
      c.validity().null_count());
}
py::object array_of(const TextColumn& c) {
  return bound("pa").attr("Array").attr("from_buffers")(
      bound("pa").attr("string")(), c.validity().size(),
      py::make_tuple(bitmap(c.validity()), buffer(c.offsets().data(), c.offsets().size() * sizeof(int32_t)),
                     buffer(c.data().data(), c.data().size())),
      c.validity().null_count());
}

PyObject* item(PyObject* row, const nuvra::Name& key) {
  PyObject* v = PyDict_GetItemWithError(row, key.ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return v;
}
PyObject* required(PyObject* row, const nuvra::Name& key) {
  PyObject* v = item(row, key);
  if (v == nullptr) nuvra::key_error(text_of(key.ptr()));
  return v;
}

void push_text(TextColumn& c, PyObject* v) {
  if (v == nullptr || v == Py_None) return c.push_null();
  if (PyUnicode_Check(v)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(v, &size)) return c.push(std::string_view(utf8, static_cast<size_t>(size)));
    // Lone surrogates (valid JSON carries them) are stored as U+FFFD, never fail the flush.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  c.push(text_of(v));
}
void push_float(FixedColumn<double>& c, PyObject* v) {
  if (v == nullptr || v == Py_None) return c.push_null();
  auto d = coerce_float(v);
  d ? c.push(*d) : c.push_null();
}
void push_flag(BoolColumn& c, PyObject* v) {
  if (v == nullptr || v == Py_None) return c.push_null();
  c.push(truthy(v));
}

// The rows' columns in schema order, each built straight from the pending rows.
py::list build_columns(py::handle self, py::handle rows) {
  const size_t n = py::len(rows);
  const long obs_dim = optional_long(self.attr("_obs_dim"), "_obs_dim"), act_dim = optional_long(self.attr("_act_dim"), "_act_dim");
  const bool raw_json = nuvra::truth(self.attr("include_raw_json"));
  TextColumn ids[3], skill, scenario, sim_json, skill_json;
  FixedColumn<int64_t> step;
  FixedColumn<double> stamp, reward;
  BoolColumn terminated, truncated;
  std::vector<FixedColumn<double>> obs(obs_dim), act(act_dim);
  for (auto& c : obs) c.reserve(n);
  for (auto& c : act) c.reserve(n);
  auto fill = [n](std::vector<FixedColumn<double>>& columns, PyObject* vector, const char* label) {
    if (!PyList_Check(vector)) nuvra::type_error(std::string(label) + " vector must be list, not " + nuvra::type_name(vector));
    const size_t length = static_cast<size_t>(PyList_GET_SIZE(vector));
    if (length > columns.size()) warn_truncated(label, length, static_cast<long>(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) push_float(columns[i], i < length ? PyList_GET_ITEM(vector, i) : nullptr);
  };
  for (py::handle row : rows) {
    if (!PyDict_Check(row.ptr())) nuvra::type_error("a pending row must be dict, not " + nuvra::type_name(row));
    PyObject* r = row.ptr();
    const Keys& k = keys();
    push_text(ids[0], item(r, k.run_id));
    push_text(ids[1], item(r, k.sim_id));
    push_text(ids[2], item(r, k.episode_id));
    PyObject* s = item(r, k.step_number);
    if (s == nullptr || s == Py_None) step.push_null();
    else step.push(nuvra::int_argument<int64_t>(s, "step_number"));
    push_float(stamp, item(r, k.timestamp));
    push_text(skill, item(r, k.skill_name));
    push_text(scenario, item(r, k.scenario));
    push_float(reward, item(r, k.reward));
    push_flag(terminated, item(r, k.terminated));
    push_flag(truncated, item(r, k.truncated));
    fill(obs, required(r, k.obs_vec), "obs");
    fill(act, required(r, k.action_vec), "action");
    if (raw_json) {
      sim_json.push(nuvra::str_text(json_text(required_key(row, "_sim_data"))));
      skill_json.push(nuvra::str_text(json_text(required_key(row, "_skill_data"))));
    }
  }
  py::object pa = bound("pa");
  py::object f64 = pa.attr("float64")();
  py::list arrays;
  for (auto& c : ids) arrays.append(array_of(c));
  arrays.append(array_of(step, pa.attr("int64")()));
  arrays.append(array_of(stamp, f64));
  arrays.append(array_of(skill));
  arrays.append(array_of(scenario));
  arrays.append(array_of(reward, f64));
  arrays.append(array_of(terminated));
  arrays.append(array_of(truncated));
  for (auto& c : obs) arrays.append(array_of(c, f64));
  for (auto& c : act) arrays.append(array_of(c, f64));
  if (raw_json) {
    arrays.append(array_of(sim_json));
    arrays.append(array_of(skill_json));
  }
  return arrays;
}

void flush_rows(py::object self, py::object rows) {
  nuvra::require_instance(rows, &PyList_Type, "rows");
  if (py::len(rows) == 0) return;
  self.attr("_ensure_writer")();
  py::object table = bound("pa").attr("Table").attr("from_arrays")(build_columns(self, rows),
                                                                   py::arg("schema") = self.attr("_schema"));
  py::object writer = self.attr("_writer");
  writer.attr("write_table")(table);
  writer.attr("close")();
  finish_part(nuvra::name_text(self.attr("_writer_path"), "_writer_path"), nuvra::name_text(self.attr("_part_path"), "_part_path"));
  self.attr("_writer") = py::none();
  self.attr("_writer_path") = py::none();
  // A quiet point, on a worker thread off the loop: the pages of what was freed since the last
  // batch (replies read, columns written) go back, or a long run's resident size creeps.
  table = py::none();
  nuvra::return_free_memory();
}

// After a failed flush: the half-written part goes, so no reader meets it and nothing is lost.
void discard_open_part(py::object self) {
  py::object writer = self.attr("_writer");
  if (writer.is_none()) return;
  try {
    writer.attr("close")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);  // the flush's failure is the one reported; an interrupt leaves
  }
  py::object path = self.attr("_writer_path");
  std::error_code ec;
  if (!path.is_none()) fs::remove(nuvra::name_text(path, "_writer_path"), ec);
  self.attr("_writer") = py::none();
  self.attr("_writer_path") = py::none();
}

// Acknowledges entries whose rows are now in a closed part file, one XACK per stream.
nuvra::Task acknowledge(py::object self, py::list ids) {
  py::object client = self.attr("redis_client");
  if (py::len(ids) == 0 || client.is_none()) co_return py::none();
  py::dict by_stream;
  for (py::handle pair : ids) {
    py::object stream = pair[py::int_(0)];
    if (!by_stream.contains(stream)) by_stream[stream] = py::list();
    by_stream[stream].cast<py::list>().append(pair[py::int_(1)]);
  }
  for (auto item : by_stream) {
    std::string failure;
    bool lost = false;
    try {
      co_await client.attr("xack")(item.first, self.attr("consumer_group"), *py::reinterpret_borrow<py::list>(item.second));
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      failure = error_text(e);
      lost = nuvra::is_connection_loss(e);
    }
    // Left pending: a later start takes the entries again, and the merge keeps their rows once.
    // Redis away: the read that follows tells the outage, once.
    if (!failure.empty())
      log(lost ? kDebug : kError, "[EventHistorian] Acknowledging %d written message(s) failed: %s", py::len(item.second),
          failure);
  }
  co_return py::none();
}

// A batch that was not written goes back in front of what arrived meanwhile, unacknowledged.
void put_back(py::object self, py::list batch, py::list ids) {
  if (py::len(batch) == 0) return;
  self.attr("_pending_rows") = batch + py::list(self.attr("_pending_rows"));
  self.attr("_pending_ids") = ids + py::list(self.attr("_pending_ids"));
}

nuvra::Task drain_pending(py::object self) {
  if (self.attr("_obs_dim").is_none() || self.attr("_act_dim").is_none()) co_return py::none();
  if (self.attr("_flush_lock").is_none()) self.attr("_flush_lock") = nuvra::import("asyncio", "Lock")();
  py::object lock = self.attr("_flush_lock");
  co_await lock.attr("acquire")();
  py::list batch, ids;
  std::string failure;
  try {
    if (py::len(self.attr("_pending_rows")) > 0) {
      batch = self.attr("_pending_rows");
      ids = self.attr("_pending_ids");
      self.attr("_pending_rows") = py::list();
      self.attr("_pending_ids") = py::list();
      py::list keys;
      if (py::len(ids) == py::len(batch))
        for (py::handle pair : ids)
          keys.append(py::str(nuvra::str_text(pair[py::int_(0)]) + " " + nuvra::str_text(nuvra::decode_text(pair[py::int_(1)]))));
      self.attr("_batch_ids") = py::len(keys) > 0 ? py::object(keys) : py::object(py::none());
      co_await in_executor(self.attr("_flush_rows"), batch);
      self.attr("_batch_ids") = py::none();
    }
  } catch (py::error_already_set& e) {
    self.attr("_batch_ids") = py::none();
    if (!is_ordinary(e)) {
      // Cancelled while the worker writes: the rows stay pending (a repeat, never a loss).
      put_back(self, batch, ids);
      lock.attr("release")();
      throw;
    }
    failure = error_text(e);
  }
  if (!failure.empty()) {
    log(kError, "[EventHistorian] Parquet flush of %d rows failed; rows kept pending: %s", py::len(batch), failure);
    discard_open_part(self);
    put_back(self, batch, ids);
    lock.attr("release")();
    co_return py::none();
  }
  lock.attr("release")();
  if (py::len(batch) > 0) co_await acknowledge(self, ids);
  co_return py::none();
}

// Rows of merged parts written together as one row group.
constexpr long kMergeRows = 1L << 16;

// Which rows of the merge are new. A row is there once: a second row of the same stream entry
// (redelivered after a crash between its write and its acknowledgement), or one equal to a merged
// row in every column (a record its sender wrote again after Redis lost it, a cycle file's
// metadata row of each start), is left out. Rows are remembered by their hash, not kept.
class Seen {
 public:
  // The rows of `table` to keep (None: all of them).
  py::object keep(py::object table, py::object entry_ids) {
    const long n = nuvra::int_argument<long>(table.attr("num_rows"), "num_rows");
    const long width = nuvra::int_argument<long>(table.attr("num_columns"), "num_columns");
    std::vector<py::list> columns;
    for (long c = 0; c < width; ++c) columns.push_back(table.attr("column")(c).attr("to_pylist")());
    const bool by_entry = !entry_ids.is_none() && static_cast<long>(py::len(entry_ids)) == n;
    py::list mask;
    bool dropped = false;
    for (long i = 0; i < n; ++i) {
      py::tuple row(width);
      for (long c = 0; c < width; ++c) row[c] = columns[c][i];
      const Py_hash_t hash = PyObject_Hash(row.ptr());
      if (hash == -1) throw py::error_already_set();
      py::int_ content(static_cast<long long>(hash));
      py::object entry = by_entry ? py::object(entry_ids[py::int_(i)]) : py::object(py::none());
      const bool repeat = contents_.contains(content) || (!entry.is_none() && entries_.contains(entry));
      if (!repeat) {
        contents_.add(content);
        if (!entry.is_none()) entries_.add(entry);
      }
      dropped |= repeat;
      mask.append(py::bool_(!repeat));
      if (repeat) ++repeats_;
    }
    return dropped ? py::object(bound("pa").attr("array")(mask, "type"_a = bound("pa").attr("bool_")())) : py::object(py::none());
  }
  long repeats() const { return repeats_; }

 private:
  py::set entries_, contents_;
  long repeats_ = 0;
};

// A part's table without the merge's own metadata, and the entry ids that metadata held.
std::pair<py::object, py::object> read_part(const std::string& path) {
  py::object table = bound("pq").attr("read_table")(path);
  py::object metadata = table.attr("schema").attr("metadata");
  py::object ids = py::none();
  if (!metadata.is_none()) {
    py::dict rest;
    for (auto item : py::dict(metadata)) {
      if (py::bytes(kEntryIdsKey).equal(item.first)) ids = nuvra::parse_json(item.second);
      else rest[item.first] = item.second;
    }
    table = table.attr("replace_schema_metadata")(py::len(rest) > 0 ? py::object(rest) : py::object(py::none()));
  }
  return {table, ids};
}

// The parts into one file, read one at a time and written a row group at a time, so merging a
// long run holds one row group in memory, not the run; each row once (Seen). The file is written
// beside the target and moved into place whole: a failed merge leaves no half-written file.
long merge_parts(const std::vector<std::string>& paths, py::object final_path) {
  py::object pq = bound("pq"), pa = bound("pa");
  const std::string target = nuvra::name_text(final_path, "final_path"), merging = target + ".merging";
  py::object writer = py::none();
  py::list held;
  long rows = 0;
  Seen seen;
  auto write_held = [&] {
    if (rows == 0) return;
    writer.attr("write_table")(pa.attr("concat_tables")(held));
    held = py::list();
    rows = 0;
  };
  try {
    for (const std::string& path : paths) {
      auto [table, ids] = read_part(path);
      py::object mask = seen.keep(table, ids);
      if (!mask.is_none()) table = table.attr("filter")(mask);
      if (writer.is_none()) writer = pq.attr("ParquetWriter")(merging, table.attr("schema"));
      held.append(table);
      rows += nuvra::int_argument<long>(table.attr("num_rows"), "num_rows");
      if (rows >= kMergeRows) write_held();
    }
    write_held();
    writer.attr("close")();
  } catch (py::error_already_set&) {
    std::error_code ec;
    if (!writer.is_none()) {
      try {
        writer.attr("close")();
      } catch (py::error_already_set& e) {
        fs::remove(merging, ec);
        nuvra::rethrow_unless_ordinary(e);  // else the merge's own error is the one that leaves
      }
    }
    fs::remove(merging, ec);
    throw;
  }
  nuvra::import("os", "replace")(merging, final_path);
  return seen.repeats();
}

// The part files of one folder, in writing order.
std::vector<std::string> parts_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".parquet")) names.push_back(std::move(name));
  }
  nuvra::core::sort_parts(names);
  for (std::string& name : names) name = (dir / name).string();
  return names;
}

void compact_parts(py::object parts_dir, py::object final_path, py::object adopted) {
  if (parts_dir.is_none() || final_path.is_none() || !truthy(parts_dir) || !truthy(final_path)) return;
  // Folders a stopped historian left come first: their rows were written before this run's.
  std::vector<fs::path> dirs;
  if (!adopted.is_none())
    for (py::handle dir : adopted) dirs.emplace_back(nuvra::name_text(dir, "parts_dir"));
  dirs.emplace_back(nuvra::name_text(parts_dir, "parts_dir"));
  std::vector<std::string> paths;
  for (const fs::path& dir : dirs)
    for (std::string& path : parts_in(dir)) paths.push_back(std::move(path));
  std::error_code ec;
  if (paths.empty()) {
    for (const fs::path& dir : dirs) fs::remove_all(dir, ec);
    return;
  }
  try {
    const long repeats = merge_parts(paths, final_path);
    if (repeats > 0)
      log(kDebug, "[EventHistorian] Merged %d part file(s) into %s, %d repeated row(s) left out", paths.size(),
          final_path, repeats);
    for (const fs::path& dir : dirs) nuvra::import("shutil", "rmtree")(dir.string(), "ignore_errors"_a = true);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log(kError, "[EventHistorian] Failed to compact %d part file(s) from %s into %s; leaving parts on disk: %s",
        paths.size(), parts_dir, final_path, error_text(e));
  }
}

}  // namespace

void add_rows(nuvra::Class& c) {
  c.method("_ensure_writer", {"self"}, ensure_writer)
      .method("_coerce_vector", {"self", "vector: list", "target_len: int", "label: str"}, coerce_vector)
      .method("_materialize_row", {"self", "row: Dict[str, Any]"}, materialize_row)
      .method("_flush_rows", {"self", "rows: List[Dict[str, Any]]"}, flush_rows)
      .method("_drain_pending", {"self"}, drain_pending)
      .staticmethod("_compact_parts",
                    {"parts_dir: Optional[str]", "final_path: Optional[str]", "adopted: Optional[List[str]] = None"},
                    compact_parts);
}

}  // namespace ledgerrelay
