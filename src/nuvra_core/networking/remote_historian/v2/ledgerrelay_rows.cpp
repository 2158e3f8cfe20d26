// The step file: its schema, and each flush's columns built from the native pending rows and
// handed to Arrow whole.
#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay_rows.h"
#include "runtime/argcheck.h"
#include "runtime/core/parquet_rows.h"
#include "runtime/streams.h"

using nuvra::core::BoolColumn;
using nuvra::core::FixedColumn;
using nuvra::core::TextColumn;
using nuvra::core::Validity;

namespace ledgerrelay {
namespace {

constexpr const char* kFixed[] = {"run_id",     "sim_id",   "episode_id", "step_number", "timestamp",
                                  "skill_name", "scenario", "reward",     "terminated",  "truncated"};

// Each row's cell of one column, as written, mixed into its row's hash: equal rows, equal hashes.
inline bool bit_at(const std::vector<uint8_t>& bits, size_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
template <class T>
void hash_cells(const FixedColumn<T>& c, uint64_t* hashes) {
  static_assert(sizeof(T) == sizeof(uint64_t));
  const std::vector<uint8_t>& valid = c.validity().bits();
  for (size_t i = 0; i < c.values().size(); ++i) {
    uint64_t v = kNullCell;
    if (bit_at(valid, i)) std::memcpy(&v, &c.values()[i], sizeof v);
    hashes[i] = mix(hashes[i], v);
  }
}
void hash_cells(const BoolColumn& c, uint64_t* hashes) {
  const std::vector<uint8_t>&valid = c.validity().bits(), &values = c.values().bits();
  for (size_t i = 0; i < c.validity().size(); ++i)
    hashes[i] = mix(hashes[i], !bit_at(valid, i) ? kNullCell : bit_at(values, i) ? 1 : 2);
}
void hash_cells(const TextColumn& c, uint64_t* hashes) {
  const std::vector<uint8_t>& valid = c.validity().bits();
  for (size_t i = 0; i < c.validity().size(); ++i) {
    const auto b = static_cast<size_t>(c.offsets()[i]), e = static_cast<size_t>(c.offsets()[i + 1]);
    const std::string_view text(c.data().data() + b, e - b);
    hashes[i] = mix(hashes[i], bit_at(valid, i) ? std::hash<std::string_view>{}(text) ^ (text.size() << 1) : kNullCell);
  }
}

// A float64 column of a known number of rows, filled by row: its validity bitmap is made only once
// a null is met (most columns have none), and Arrow is handed its memory itself.
class DenseColumn {
 public:
  explicit DenseColumn(size_t rows) : values_(rows) {}
  void set(size_t row, double v) { values_[row] = v; }
  void set_null(size_t row) {
    if (bits_.empty()) bits_.assign((values_.size() + 7) / 8, 0xFF);
    bits_[row >> 3] = static_cast<uint8_t>(bits_[row >> 3] & ~(1u << (row & 7)));
    ++nulls_;
  }
  bool valid(size_t row) const { return bits_.empty() || bit_at(bits_, row); }
  const std::vector<double>& values() const { return values_; }
  const std::vector<uint8_t>& bits() const { return bits_; }
  size_t null_count() const { return nulls_; }

 private:
  std::vector<double> values_;
  std::vector<uint8_t> bits_;
  size_t nulls_ = 0;
};
void hash_cells(const DenseColumn& c, uint64_t* hashes) {
  for (size_t i = 0; i < c.values().size(); ++i) {
    uint64_t v = kNullCell;
    if (c.valid(i)) std::memcpy(&v, &c.values()[i], sizeof v);
    hashes[i] = mix(hashes[i], v);
  }
}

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

void warn_truncated(const char* label, size_t length, long target) {
  log(kWarning, "[EventHistorian] %s vector length %d exceeds schema %d; truncating", label, length, target);
}

py::object required_key(py::handle row, const char* key) {
  PyObject* v = PyDict_GetItemWithError(row.ptr(), py::str(key).ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (v == nullptr) nuvra::key_error(key);
  return py::reinterpret_borrow<py::object>(v);
}

py::str json_text(py::handle data) { return py::str(nuvra::envelope_json(data).attr("decode")("ascii")); }

py::object bitmap(const Validity& v) {
  return v.null_count() == 0 ? py::object(py::none()) : buffer(v.bits().data(), v.bits().size());
}
template <class T>
py::object array_of(const FixedColumn<T>& c, py::object type) {
  const size_t n = c.values().size();
  return bound("pa").attr("Array").attr("from_buffers")(
      type, n, py::make_tuple(bitmap(c.validity()), buffer(c.values().data(), n * sizeof(T))), c.validity().null_count());
}
// The column moved into an object Arrow's buffers keep alive: no copy of its values.
py::object array_of(DenseColumn&& c, py::object type) {
  auto* held = new DenseColumn(std::move(c));
  py::capsule owner(held, [](void* p) { delete static_cast<DenseColumn*>(p); });
  py::object foreign = bound("pa").attr("foreign_buffer");
  auto view = [&](const void* data, size_t bytes) {
    return foreign(reinterpret_cast<uintptr_t>(data), bytes, owner);
  };
  const size_t n = held->values().size();
  py::object bitmap = held->null_count() == 0 ? py::object(py::none()) : view(held->bits().data(), held->bits().size());
  return bound("pa").attr("Array").attr("from_buffers")(type, n, py::make_tuple(bitmap, view(held->values().data(), n * sizeof(double))),
                                                        held->null_count());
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

// Values of one row group at most: a flush of wide rows holds one group's columns, not the batch's.
// Yet each column chunk of a group costs Parquet about 1.7 KB of metadata, held by the writer until
// the file closes and by every reader of the file, the worth of some 200 values: a group of fewer
// rows costs more in metadata than in values (10 groups of 20 rows of 100,000 columns take 2 GB to
// write, where one group of 200 takes 400 MB), so a group holds at least kMinGroupRows rows.
constexpr size_t kGroupBytes = size_t{16} << 20;

}  // namespace

long optional_long(py::handle value, const char* name) {
  return value.is_none() ? 0 : nuvra::int_argument<long>(value, name);
}

// Arrow arrays over native buffers.
py::object buffer(const void* data, size_t bytes) {
  return bound("pa").attr("py_buffer")(py::bytes(static_cast<const char*>(data), bytes));
}

void ensure_writer(py::object self) {
  if (!self.attr("_writer").is_none()) return;
  py::object obs_dim = self.attr("_obs_dim"), act_dim = self.attr("_act_dim"), parts = self.attr("_parts_dir");
  if (obs_dim.is_none() || act_dim.is_none() || parts.is_none() || !truthy(parts))
    nuvra::runtime_error("Historian schema not initialized");
  if (self.attr("_schema").is_none()) self.attr("_schema") = build_schema(self, nuvra::int_argument<long>(obs_dim, "_obs_dim"), nuvra::int_argument<long>(act_dim, "_act_dim"));
  // Held before the writer opens: a writer that fails to open still leaves a file to drop.
  py::object file = start_part(self, "_parts_dir", "_part_index", "_writer_file", "_part_path");
  py::object schema = self.attr("_schema");
  room_to_open(py::len(schema), "opening the part " + nuvra::str_text(self.attr("_part_path")));
  self.attr("_writer") = bound("pq").attr("ParquetWriter")(file, schema);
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

py::dict materialize_row(py::object self, py::object row) {
  nuvra::require_instance(row, &PyDict_Type, "row", "_materialize_row");
  py::object obs = required_key(row, "_obs_vec"), action = required_key(row, "_action_vec");
  py::object sim = required_key(row, "_sim_data"), skill = required_key(row, "_skill_data");
  py::dict flat;
  // A snapshot of the items: str() of a key may change the row.
  for (py::handle pair : py::list(row.attr("items")())) {
    py::object key = pair[py::int_(0)];
    if (!text_of(key).starts_with("_")) flat[key] = pair[py::int_(1)];
  }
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

// The columns of rows[begin, end) in schema order, each built straight from the native pending
// rows and handed to Arrow one at a time, so the native copy of only one column is held beside
// Arrow's. `hashes` (one per row of the range) take each row's cells as written.
py::list build_columns(py::handle self, const Rows& rows, size_t begin, size_t end, uint64_t* hashes) {
  using C = PendingRow;
  const size_t n = end - begin;
  const long obs_dim = optional_long(self.attr("_obs_dim"), "_obs_dim"), act_dim = optional_long(self.attr("_act_dim"), "_act_dim");
  if (obs_dim < 0 || act_dim < 0) nuvra::value_error("the widths of the step file cannot be negative");
  const bool raw_json = nuvra::truth(self.attr("include_raw_json"));
  TextColumn ids[3], skill, scenario, sim_json, skill_json;
  FixedColumn<int64_t> step;
  FixedColumn<double> stamp, reward;
  BoolColumn terminated, truncated;
  std::vector<DenseColumn> obs(static_cast<size_t>(obs_dim), DenseColumn(n)), act(static_cast<size_t>(act_dim), DenseColumn(n));
  for (auto* c : {&ids[0], &ids[1], &ids[2], &skill, &scenario}) c->reserve(n);
  for (auto* c : {&stamp, &reward}) c->reserve(n);
  for (auto* c : {&terminated, &truncated}) c->reserve(n);
  step.reserve(n);
  auto text = [](TextColumn& c, const PendingRow& r, C::Cell cell) {
    r.is_null(cell) ? c.push_null() : c.push(r.text[cell]);
  };
  auto number = [](auto& c, const PendingRow& r, C::Cell cell, auto v) { r.is_null(cell) ? c.push_null() : c.push(v); };
  // Row `row` of the columns: a vector's first columns.size() values from `first`, the rest null.
  auto fill = [](std::vector<DenseColumn>& columns, size_t row, const PendingRow& r, size_t first, size_t count,
                 const char* label) {
    if (count > columns.size()) warn_truncated(label, count, static_cast<long>(columns.size()));
    const size_t given = std::min(count, columns.size());
    if (r.missing.empty()) {
      for (size_t i = 0; i < given; ++i) columns[i].set(row, r.values[first + i]);
    } else {
      auto missing = std::lower_bound(r.missing.begin(), r.missing.end(), first);
      for (size_t i = 0; i < given; ++i) {
        if (missing != r.missing.end() && *missing == first + i) {
          columns[i].set_null(row);
          ++missing;
        } else {
          columns[i].set(row, r.values[first + i]);
        }
      }
    }
    for (size_t i = given; i < columns.size(); ++i) columns[i].set_null(row);
  };
  for (size_t at = begin; at < end; ++at) {
    const PendingRow& r = *rows[at];
    text(ids[0], r, C::kRunId);
    text(ids[1], r, C::kSimId);
    text(ids[2], r, C::kEpisodeId);
    number(step, r, C::kStep, r.step);
    number(stamp, r, C::kTimestamp, r.timestamp);
    text(skill, r, C::kSkillName);
    text(scenario, r, C::kScenario);
    number(reward, r, C::kReward, r.reward);
    number(terminated, r, C::kTerminated, r.terminated);
    number(truncated, r, C::kTruncated, r.truncated);
    fill(obs, at - begin, r, 0, r.obs_count, "obs");
    fill(act, at - begin, r, r.obs_count, r.action_count(), "action");
    if (raw_json) {
      // Held: the JSON encoder's hooks may run code. A row taken in while raw JSON was off kept
      // no maps: its JSON cells are null.
      py::object sim = r.sim_data, skill_data = r.skill_data;
      sim ? sim_json.push(nuvra::str_text(json_text(sim))) : sim_json.push_null();
      skill_data ? skill_json.push(nuvra::str_text(json_text(skill_data))) : skill_json.push_null();
    }
  }
  py::object pa = bound("pa");
  py::object f64 = pa.attr("float64")();
  py::list arrays;
  auto add = [&](const auto& column, auto... type) {
    hash_cells(column, hashes);
    arrays.append(array_of(column, type...));
  };
  for (auto& c : ids) add(c);
  add(step, pa.attr("int64")());
  add(stamp, f64);
  add(skill);
  add(scenario);
  add(reward, f64);
  add(terminated);
  add(truncated);
  for (auto* columns : {&obs, &act})
    for (auto& c : *columns) {
      hash_cells(c, hashes);
      arrays.append(array_of(std::move(c), f64));  // Arrow's now
    }
  if (raw_json) {
    add(sim_json);
    add(skill_json);
  }
  return arrays;
}

size_t columns_of(py::handle self) {
  return 10 + static_cast<size_t>(std::max(0L, optional_long(self.attr("_obs_dim"), "_obs_dim"))) +
         static_cast<size_t>(std::max(0L, optional_long(self.attr("_act_dim"), "_act_dim")));
}

// The rows of one row group of a part of `rows` rows.
size_t group_rows(size_t columns, size_t rows) {
  return std::max<size_t>(1, std::min(rows, std::max(kMinGroupRows, kGroupBytes / times(columns, 8))));
}

}  // namespace ledgerrelay
