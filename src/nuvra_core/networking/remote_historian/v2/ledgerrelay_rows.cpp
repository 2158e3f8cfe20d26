// The step file: its schema, the per-flush column building (native buffers handed to Arrow
// whole), draining pending rows with their acknowledgement, and merging part files.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/argcheck.h"
#include "runtime/core/parquet_rows.h"
#include "runtime/free_memory.h"
#include "runtime/stream_recovery.h"
#include "runtime/streams.h"
#include "runtime/walks.h"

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

// The part metadata key of its rows' entries ("<stream> <id>" each, in row order), in parts of
// earlier builds; a part now has them in a file beside it ("<part>.ids", JSON), so the part
// itself is exactly what the final file holds.
constexpr const char* kEntryIdsKey = "nuvra.entry_ids";
std::string ids_path(const std::string& part) { return part + ".ids"; }

// Masks the rows' 64-bit content hash; all bits but in a test that forces collisions.
uint64_t g_hash_mask = ~uint64_t{0};

inline uint64_t mix(uint64_t h, uint64_t v) {
  v *= 0x9e3779b97f4a7c15ull;
  v ^= v >> 32;
  return (h ^ v) * 0x100000001b3ull + 0x7f4a7c15ull;
}

constexpr uint64_t kRowSeed = 0xcbf29ce484222325ull, kNullCell = 0x6e756c6cull;

// Digests of the parts this process wrote whose rows were all distinct (and whose schema holds no
// metadata), with their row counts, by parts folder: the merge of one such part alone moves it
// without opening or reading it back. Keyed by content, a digest vouches only for a
// byte-identical file. Used with the GIL held.
using Digests = std::unordered_map<std::string, size_t>;
std::unordered_map<std::string, Digests>& unique_parts() {
  static auto* parts = new std::unordered_map<std::string, Digests>();
  return *parts;
}

// 64 bits of a byte string: four lanes of multiply-rotate rounds over 32-byte blocks (the lanes
// run side by side, at several bytes a cycle), then the rest and the length mixed in.
uint64_t digest_bytes(const unsigned char* p, size_t n) {
  constexpr uint64_t kP1 = 0x9e3779b185ebca87ull, kP2 = 0xc2b2ae3d27d4eb4full;
  auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto word = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  uint64_t lanes[4] = {kRowSeed + kP1 + kP2, kRowSeed + kP2, kRowSeed, kRowSeed - kP1};
  size_t at = 0;
  for (; at + 32 <= n; at += 32)
    for (size_t l = 0; l < 4; ++l) lanes[l] = rotl(lanes[l] + word(at + 8 * l) * kP2, 31) * kP1;
  uint64_t h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
  for (; at + 8 <= n; at += 8) h = mix(h, word(at));
  uint64_t tail = 0;
  if (at < n) std::memcpy(&tail, p + at, n - at);
  return mix(mix(h, tail), n);
}

// The digest of a file's bytes, read in chunks (a file that shrinks meanwhile is only read
// short, never a fault as a mapped one would be); empty when it cannot be read.
std::string file_digest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  constexpr size_t kChunk = size_t{1} << 18;
  const std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunk]);  // left uninitialised: read over
  uint64_t h = kRowSeed, size = 0;
  bool failed = false;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.get(), kChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    h = mix(h, digest_bytes(chunk.get(), static_cast<size_t>(got)));
    size += static_cast<uint64_t>(got);
  }
  ::close(fd);
  return failed ? std::string() : std::to_string(mix(h, size));
}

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

// True when no two of the values are equal (the hashes masked as the merge masks them).
template <class T>
bool all_distinct(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) == values.end();
}
// The same for hashes, in one pass over a table of at least twice their number (no sort).
bool all_distinct(const std::vector<uint64_t>& values) {
  size_t slots = 16;
  while (slots < 2 * values.size()) slots *= 2;
  std::vector<uint64_t> table(slots);
  std::vector<uint8_t> used(slots, 0);
  for (const uint64_t v : values) {
    size_t at = static_cast<size_t>(mix(kRowSeed, v)) & (slots - 1);
    for (; used[at] != 0; at = (at + 1) & (slots - 1))
      if (table[at] == v) return false;
    used[at] = 1;
    table[at] = v;
  }
  return true;
}

// Writes `data` to `path` whole (a temporary name, then a rename).
void write_whole(const std::string& path, py::bytes data) {
  const std::string writing = path + ".writing";
  try {
    py::object file = nuvra::import("builtins", "open")(writing, "wb");
    try {
      file.attr("write")(data);
    } catch (py::error_already_set&) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    nuvra::import("os", "replace")(writing, path);
  } catch (py::error_already_set&) {
    std::error_code ec;
    fs::remove(writing, ec);
    throw;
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

// pyarrow lets a failed allocation while it opens a Parquet writer escape as a C++ exception with
// the GIL released, which no caller survives. So the room it needs is tried first, here, where a
// failure is an ordinary MemoryError.
// The same holds for its writes (a column writer per column, made with the GIL released): each
// row group's write is given room for its columns' writers and buffers first.
constexpr size_t kOpenBytesPerColumn = 16384, kOpenBytes = size_t{16} << 20;
bool room_for(size_t columns, size_t extra) {
  size_t bytes = 0;
  const bool fits = !__builtin_mul_overflow(columns, kOpenBytesPerColumn, &bytes) &&
                    !__builtin_add_overflow(bytes, kOpenBytes, &bytes) && !__builtin_add_overflow(bytes, extra, &bytes);
  void* probe = fits ? std::malloc(bytes) : nullptr;
  std::free(probe);
  return probe != nullptr;
}
void room_to_open(size_t columns, const std::string& what) {
  if (!room_for(columns, 0))
    nuvra::raise(PyExc_MemoryError, "out of memory " + what + " of " + std::to_string(columns) + " columns");
}

// Opening a Parquet file to read it makes structures per column with the GIL released, where
// pyarrow lets a failed allocation escape the same way. Their room is tried first, from the size
// of the file's footer (its metadata, some bytes per column at the least).
constexpr size_t kReadBytesPerFooterByte = 16;
void room_to_read(const std::string& path) {
  unsigned char tail[8] = {};
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size < sizeof tail) return;  // pyarrow's own error says what is wrong with it
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    const bool read = std::fseek(f, -static_cast<long>(sizeof tail), SEEK_END) == 0 && std::fread(tail, 1, sizeof tail, f) == sizeof tail;
    std::fclose(f);
    if (!read) return;
  }
  // Little-endian on disk, whatever the machine's order.
  const size_t footer = size_t{tail[0]} | size_t{tail[1]} << 8 | size_t{tail[2]} << 16 | size_t{tail[3]} << 24;
  size_t bytes = 0;
  if (__builtin_mul_overflow(footer, kReadBytesPerFooterByte, &bytes) || !room_for(0, bytes))
    nuvra::raise(PyExc_MemoryError, "out of memory opening " + path + " (metadata of " + std::to_string(footer) +
                                        " bytes for its columns)");
}
py::object parquet_file(const std::string& path) {
  room_to_read(path);
  return bound("pq").attr("ParquetFile")(path);
}

void ensure_writer(py::object self) {
  if (!self.attr("_writer").is_none()) return;
  py::object obs_dim = self.attr("_obs_dim"), act_dim = self.attr("_act_dim"), parts = self.attr("_parts_dir");
  if (obs_dim.is_none() || act_dim.is_none() || parts.is_none() || !truthy(parts))
    nuvra::runtime_error("Historian schema not initialized");
  if (self.attr("_schema").is_none()) self.attr("_schema") = build_schema(self, nuvra::int_argument<long>(obs_dim, "_obs_dim"), nuvra::int_argument<long>(act_dim, "_act_dim"));
  std::string part;
  const std::string path = start_part(self, "_parts_dir", "_part_index", &part);
  py::object schema = self.attr("_schema");
  // Named before the file is made: a writer that fails to open still leaves a file to remove.
  self.attr("_writer_path") = path;
  self.attr("_part_path") = part;
  room_to_open(py::len(schema), "opening the part " + part);
  self.attr("_writer") = bound("pq").attr("ParquetWriter")(path, schema);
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

size_t times(size_t a, size_t b) {
  size_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
  return out;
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

// Values of one row group at most: a flush of wide rows holds one group's columns, not the batch's.
// Yet each column chunk of a group costs Parquet about 1.7 KB of metadata, held by the writer until
// the file closes and by every reader of the file, the worth of some 200 values: a group of fewer
// rows costs more in metadata than in values (10 groups of 20 rows of 100,000 columns take 2 GB to
// write, where one group of 200 takes 400 MB), so a group holds at least kMinGroupRows rows.
constexpr size_t kGroupBytes = size_t{16} << 20, kMinGroupRows = 256;

size_t columns_of(py::handle self) {
  return 10 + static_cast<size_t>(std::max(0L, optional_long(self.attr("_obs_dim"), "_obs_dim"))) +
         static_cast<size_t>(std::max(0L, optional_long(self.attr("_act_dim"), "_act_dim")));
}

// The rows of one row group of a part of `rows` rows.
size_t group_rows(size_t columns, size_t rows) {
  return std::max<size_t>(1, std::min(rows, std::max(kMinGroupRows, kGroupBytes / times(columns, 8))));
}

std::string with_commas(size_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// A failed allocation as a MemoryError that says what was being built and how big it was.
std::string memory_text(const std::string& what, size_t rows, size_t columns) {
  if (rows == 0 && columns == 0) return "out of memory " + what;  // before any size was known
  size_t bytes = 0;
  const bool fits = !__builtin_mul_overflow(rows, columns, &bytes) && !__builtin_mul_overflow(bytes, size_t{8}, &bytes);
  return "out of memory " + what + ": " + with_commas(rows) + " rows of " + with_commas(columns) + " columns (" +
         (fits ? with_commas(bytes) + " bytes of values" : std::string("more than 2**64 bytes")) + ")";
}
[[noreturn]] void out_of_memory(const py::error_already_set* earlier, const std::string& message) {
  py::object error = py::reinterpret_borrow<py::object>(PyExc_MemoryError)(message);
  if (earlier != nullptr) nuvra::raise_from(*earlier, error);
  nuvra::raise(PyExc_MemoryError, message);
}

// An error's text, its type's name when it has none (a bare MemoryError).
std::string reason_of(const py::error_already_set& e) {
  std::string text = error_text(e);
  return text.empty() ? nuvra::type_name(e.value()) : text;
}

// A MemoryError, or pyarrow's report of a failed allocation in another error ("Couldn't
// deserialize thrift: std::bad_alloc").
bool failed_allocation(const py::error_already_set& e) {
  return e.matches(PyExc_MemoryError) || error_text(e).find("bad_alloc") != std::string::npos;
}

// Removes the part being written (open or not): no reader meets a half-written part.
void discard_open_part(py::object self) {
  py::object writer = self.attr("_writer");
  self.attr("_writer") = py::none();
  if (!writer.is_none()) {
    try {
      writer.attr("close")();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);  // the flush's failure is the one reported; an interrupt leaves
    }
  }
  py::object path = self.attr("_writer_path");
  self.attr("_writer_path") = py::none();
  std::error_code ec;
  if (!path.is_none()) fs::remove(nuvra::name_text(path, "_writer_path"), ec);
  py::object part = self.attr("_part_path");
  if (!part.is_none() && !fs::exists(nuvra::name_text(part, "_part_path"), ec))
    fs::remove(ids_path(nuvra::name_text(part, "_part_path")), ec);
}

// No two rows of a batch alike, by content (hashes as written) and by entry id.
bool rows_distinct(std::vector<uint64_t> hashes, const py::object& ids) {
  for (uint64_t& h : hashes) h &= g_hash_mask;
  if (!all_distinct(hashes)) return false;
  if (ids.is_none()) return true;
  std::vector<std::string> entries;
  for (py::handle id : ids) entries.push_back(nuvra::str_text(id));
  return all_distinct(std::move(entries));
}

// The rows into one closed part, a row group at a time. On any failure the part is removed and
// the error leaves (a failed allocation as a MemoryError naming the batch).
// The rows of a flush: a copy of a PendingRows' pointers (so nothing run meanwhile, the JSON
// encoder's hooks or the loop while Arrow writes, changes what it reads), or a list of dicts
// converted first, whole.
void flush_rows(py::object self, py::object rows) {
  if (rows_of(rows) == nullptr && !PyList_Check(rows.ptr()))
    nuvra::argument_type_error("_flush_rows", "rows", "list or PendingRows", rows);
  const Rows batch = rows_given(rows);
  const size_t n = batch.size();
  if (n == 0) return;
  const size_t columns = columns_of(self);
  const size_t group = group_rows(columns, n);
  size_t at = 0;
  auto what = [&] {
    return "writing a part of " + with_commas(n) + " rows (the row group at row " + with_commas(at) + ")";
  };
  try {
    self.attr("_ensure_writer")();
    py::object writer = self.attr("_writer"), schema = self.attr("_schema");
    py::object from_arrays = bound("pa").attr("Table").attr("from_arrays");
    std::vector<uint64_t> hashes(n, kRowSeed);
    for (; at < n; at += group) {
      const size_t end = std::min(n, at + group);
      py::object table = from_arrays(build_columns(self, batch, at, end, hashes.data() + at), py::arg("schema") = schema);
      if (!room_for(columns, times(times(end - at, columns), 16))) throw std::bad_alloc();
      writer.attr("write_table")(table);
    }
    writer.attr("close")();
    // The ids are in place before the part is: a part is never without its ids.
    const std::string part = nuvra::name_text(self.attr("_part_path"), "_part_path");
    py::object ids = self.attr("_batch_ids");
    if (!ids.is_none()) write_whole(ids_path(part), nuvra::plain_json(ids));
    const std::string writing = nuvra::name_text(self.attr("_writer_path"), "_writer_path");
    if (schema.attr("metadata").is_none() && rows_distinct(std::move(hashes), ids)) {
      std::string digest = file_digest(writing);
      if (!digest.empty()) unique_parts()[nuvra::name_text(self.attr("_parts_dir"), "_parts_dir")].emplace(std::move(digest), n);
    }
    finish_part(writing, part);
    self.attr("_writer") = py::none();
    self.attr("_writer_path") = py::none();
  } catch (std::bad_alloc&) {
    discard_open_part(self);
    out_of_memory(nullptr, memory_text(what(), std::min(group, n - std::min(at, n)), columns));
  } catch (py::error_already_set& e) {
    discard_open_part(self);
    if (failed_allocation(e)) out_of_memory(&e, memory_text(what(), std::min(group, n - std::min(at, n)), columns));
    throw;
  }
  // A quiet point, on a worker thread off the loop: the pages of what was freed since the last
  // batch (replies read, columns written) go back, or a long run's resident size creeps.
  nuvra::return_free_memory();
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
  for (auto item : nuvra::dict_entries(by_stream)) {
    std::string failure, refusal;
    bool lost = false;
    py::object ack = nuvra::import("functools", "partial")(client.attr("xack"), item.first, self.attr("consumer_group"),
                                                           *py::reinterpret_borrow<py::list>(item.second));
    try {
      co_await ack();
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      if (nuvra::is_write_refused(e)) {
        refusal = nuvra::echo_text(e.value());
      } else {
        failure = error_text(e);
        lost = nuvra::is_connection_loss(e);
      }
    }
    // Refused (out of memory, read-only): waits for Redis to take it while running, as the nodes
    // do, so that written rows are not read again; a stop leaves them pending.
    if (!refusal.empty()) {
      // Named: temporaries in a co_await expression are destroyed twice by some compilers.
      nuvra::ReadBackoff backoff(logger().object(), "acknowledgements to '" + nuvra::echo_text(item.first) + "'", 0,
                                 nuvra::ReadBackoff::kWrites);
      py::str text(refusal);
      py::object running = nuvra::running_flag(self);
      co_await nuvra::retry_refused_write(ack, backoff, text, running);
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
void put_back(py::object self, py::handle batch, py::list ids) {
  Rows* rows = rows_of(batch);
  if (rows == nullptr || rows->empty()) return;
  Rows& waiting = pending(self);
  rows->insert(rows->end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  waiting.swap(*rows);
  rows->clear();
  self.attr("_pending_ids") = ids + py::list(self.attr("_pending_ids"));
}

double monotonic() { return nuvra::float_argument(nuvra::import("time", "monotonic")(), "monotonic"); }

// While parts cannot be written (a full disk), one line when it starts and one when it ends; the
// attempts between are quiet and paced (see may_flush).
constexpr double kRetryPause = 1.0;
void note_failure(py::handle self, size_t rows, const std::string& reason) {
  self.attr("_write_retry_at") = monotonic() + kRetryPause;
  if (nuvra::truth(self.attr("_write_failing"))) {
    log(kDebug, "[EventHistorian] Parquet flush of %d rows failed again; rows kept pending: %s", rows, reason);
    return;
  }
  self.attr("_write_failing") = true;
  log(kError, "[EventHistorian] Parquet flush of %d rows failed; rows kept pending until writing works again: %s", rows,
      reason);
}
void note_success(py::handle self) {
  if (!nuvra::truth(self.attr("_write_failing"))) return;
  self.attr("_write_failing") = false;
  log(kWarning, "[EventHistorian] Parquet writing works again; %d row(s) still pending", pending(self).size());
}

// The next batch: the oldest pending rows, at most max_pending_rows of them, as a PendingRows.
std::pair<py::object, py::list> take_batch(py::object self) {
  Rows& rows = pending(self);
  py::list ids = self.attr("_pending_ids");
  const size_t cap = static_cast<size_t>(nuvra::int_argument<long>(self.attr("max_pending_rows"), "max_pending_rows"));
  const size_t n = std::min(cap, rows.size());
  Rows taken;
  if (n == rows.size()) {
    taken.swap(rows);
  } else {
    taken.insert(taken.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.begin() + static_cast<Py_ssize_t>(n)));
    rows.erase(rows.begin(), rows.begin() + static_cast<Py_ssize_t>(n));
  }
  py::object batch = pending_rows(std::move(taken));
  py::list batch_ids = ids[py::slice(0, static_cast<Py_ssize_t>(std::min(n, py::len(ids))), 1)];
  self.attr("_pending_ids") = ids[py::slice(static_cast<Py_ssize_t>(std::min(n, py::len(ids))), static_cast<Py_ssize_t>(py::len(ids)), 1)];
  return {batch, batch_ids};
}

// The flush runs on a worker thread, and a thread started without room for its stack and
// thread-local data ends the process inside the C library. The room for the thread and for one
// row group's columns (native, Arrow's and the encoder's) is tried here first.
constexpr size_t kThreadBytes = size_t{64} << 20;
void room_to_flush(py::handle self, size_t rows) {
  const size_t columns = columns_of(self), group = group_rows(columns, rows);
  size_t bytes = 0;
  const bool fits = !__builtin_mul_overflow(times(group, columns), size_t{8 * 3}, &bytes) &&
                    !__builtin_add_overflow(bytes, kThreadBytes, &bytes);
  if (!fits || !room_for(columns, bytes))
    out_of_memory(nullptr, memory_text("starting a flush of " + with_commas(rows) + " rows", group, columns));
}

void maybe_compact(py::handle self, size_t rows);

// One flush of one batch; true when it was written (and acknowledged).
nuvra::Task drain_once(py::object self, py::object lock) {
  py::object batch = py::none();
  py::list ids;
  size_t count = 0;
  std::string failure;
  co_await lock.attr("acquire")();
  try {
    if (!pending(self).empty()) {
      std::tie(batch, ids) = take_batch(self);
      count = rows_of(batch)->size();
      self.attr("_rows_in_flight") = count;
      py::list keys;
      if (py::len(ids) == count)
        for (py::handle pair : ids)
          keys.append(py::str(nuvra::str_text(pair[py::int_(0)]) + " " + nuvra::str_text(nuvra::decode_text(pair[py::int_(1)]))));
      self.attr("_batch_ids") = py::len(keys) > 0 ? py::object(keys) : py::object(py::none());
      room_to_flush(self, count);
      co_await in_executor(self, self.attr("_flush_rows"), batch);
      self.attr("_batch_ids") = py::none();
    }
  } catch (py::error_already_set& e) {
    self.attr("_batch_ids") = py::none();
    // The rows stay pending, in front of what arrived meanwhile, unacknowledged: a cancelled
    // write is repeated later, never lost.
    put_back(self, batch, ids);
    self.attr("_rows_in_flight") = 0;
    lock.attr("release")();
    if (!is_ordinary(e)) throw;
    failure = reason_of(e);
  }
  if (!failure.empty()) {
    note_failure(self, count, failure);
    co_return py::bool_(false);
  }
  self.attr("_rows_in_flight") = 0;
  lock.attr("release")();
  if (count == 0) co_return py::bool_(false);
  note_success(self);
  co_await acknowledge(self, ids);
  maybe_compact(self, count);
  co_return py::bool_(true);
}

// Every pending row into parts of at most max_pending_rows rows, until one fails.
nuvra::Task drain_pending(py::object self) {
  if (self.attr("_obs_dim").is_none() || self.attr("_act_dim").is_none()) co_return py::none();
  if (self.attr("_flush_lock").is_none()) self.attr("_flush_lock") = nuvra::import("asyncio", "Lock")();
  py::object lock = self.attr("_flush_lock");
  while (!pending(self).empty())
    if (!nuvra::truth(co_await drain_once(self, lock))) break;
  co_return py::none();
}

// Rows of merged parts written together as one row group, bounded by rows and by bytes (yet at
// least kMinGroupRows, whose metadata would otherwise outweigh their values).
constexpr long kMergeRows = 1L << 16;
constexpr long kMergeBytes = 64L << 20;


// One column of a table as Arrow holds it: the chunks' buffers read in place. Types other than
// the step and cycle files' own (int64, float64, bool, string) are read as their values' repr.
class ColumnView {
 public:
  explicit ColumnView(py::handle column) {
    const std::string type = text_of(column.attr("type"));
    kind_ = type == "double" || type == "int64" ? kFixed8 : type == "bool" ? kBool : type == "string" ? kText : kOther;
    for (py::handle chunk : column.attr("chunks")) {
      Chunk c;
      c.hold = py::reinterpret_borrow<py::object>(chunk);
      c.offset = nuvra::int_argument<int64_t>(chunk.attr("offset"), "offset");
      c.length = nuvra::int_argument<int64_t>(chunk.attr("__len__")(), "length");
      if (kind_ == kOther) {
        c.values = chunk.attr("to_pylist")();
      } else {
        py::list buffers = chunk.attr("buffers")();
        c.validity = address(buffers, 0);
        c.data = address(buffers, 1);
        if (kind_ == kText) c.text = address(buffers, 2);
        c.buffers = buffers;
      }
      chunks_.push_back(std::move(c));
    }
  }

  // The hash of each row's cell mixed into `hashes`.
  void hash_into(std::vector<uint64_t>& hashes) const {
    size_t row = 0;
    for (const Chunk& c : chunks_)
      for (int64_t i = 0; i < c.length; ++i, ++row) hashes[row] = mix(hashes[row], cell_hash(c, i));
  }

  // The cell's exact bytes, tagged: equal bytes, equal cells.
  void append(std::string& out, size_t row) const {
    for (const Chunk& c : chunks_) {
      if (row >= static_cast<size_t>(c.length)) {
        row -= static_cast<size_t>(c.length);
        continue;
      }
      const int64_t i = static_cast<int64_t>(row);
      if (!valid(c, i)) return out.push_back('\0');
      out.push_back('\1');
      std::string_view v = bytes(c, i);
      if (kind_ == kText || kind_ == kOther) {
        const uint64_t size = v.size();
        out.append(reinterpret_cast<const char*>(&size), sizeof size);
      }
      out.append(v);
      return;
    }
    nuvra::runtime_error("a row past the column's end");
  }

 private:
  enum Kind { kFixed8, kBool, kText, kOther };
  struct Chunk {
    py::object hold, buffers, values;
    int64_t offset = 0, length = 0;
    const uint8_t *validity = nullptr, *data = nullptr, *text = nullptr;
    mutable std::string scratch;
  };

  static const uint8_t* address(const py::list& buffers, size_t at) {
    if (at >= py::len(buffers) || buffers[at].is_none()) return nullptr;
    return reinterpret_cast<const uint8_t*>(nuvra::int_argument<uintptr_t>(buffers[at].attr("address"), "address"));
  }
  static bool bit(const uint8_t* bits, int64_t at) { return (bits[at >> 3] >> (at & 7)) & 1; }
  bool valid(const Chunk& c, int64_t i) const {
    if (kind_ == kOther) return true;
    return c.validity == nullptr || bit(c.validity, c.offset + i);
  }
  // memcpy: the offsets are read as bytes, whatever their buffer's alignment.
  int32_t offset_at(const Chunk& c, int64_t at) const {
    int32_t v;
    std::memcpy(&v, c.data + static_cast<size_t>(at) * sizeof v, sizeof v);
    return v;
  }
  std::string_view bytes(const Chunk& c, int64_t i) const {
    const int64_t at = c.offset + i;
    switch (kind_) {
      case kFixed8: return {reinterpret_cast<const char*>(c.data) + static_cast<size_t>(at) * 8, 8};
      case kBool: return bit(c.data, at) ? "\1" : "\0";
      case kText: {
        const int32_t b = offset_at(c, at), e = offset_at(c, at + 1);
        return {reinterpret_cast<const char*>(c.text) + b, static_cast<size_t>(e - b)};
      }
      case kOther:
        c.scratch = nuvra::str_text(py::repr(py::list(c.values)[static_cast<size_t>(i)]));
        return c.scratch;
    }
    return {};
  }
  uint64_t cell_hash(const Chunk& c, int64_t i) const {
    if (!valid(c, i)) return 0x6e756c6cull;
    if (kind_ == kFixed8) {
      uint64_t v;
      std::memcpy(&v, c.data + static_cast<size_t>(c.offset + i) * 8, 8);
      return v;
    }
    std::string_view v = bytes(c, i);
    return std::hash<std::string_view>{}(v) ^ (v.size() << 1);
  }

  Kind kind_;
  std::vector<Chunk> chunks_;
};

// A table's columns, read in place.
struct TableView {
  explicit TableView(py::handle table) {
    const long width = nuvra::int_argument<long>(table.attr("num_columns"), "num_columns");
    for (long c = 0; c < width; ++c) columns.emplace_back(table.attr("column")(c));
  }
  std::string row_bytes(size_t row) const {
    std::string out;
    for (const ColumnView& c : columns) c.append(out, row);
    return out;
  }
  std::vector<ColumnView> columns;
};

// Which rows of the file are new. A row is there once: a second row of the same stream entry
// (redelivered after a crash between its write and its acknowledgement), or one equal to a merged
// row in every column, byte for byte (a record its sender wrote again after Redis lost it, a cycle
// file's metadata row of each start), is left out. Rows are remembered by a hash and where they
// are; a hash met again is settled by comparing the two rows' bytes, so a collision never drops one.
// A historian compacts as it runs, so one Seen lives as long as its output: the rows already in
// the compacted file are held as 16 bytes each (hash and place) and their entries as a 128-bit
// digest, sorted; only the rows of the merge under way are held as they come.
class Seen {
 public:
  static constexpr uint32_t kBase = 0xffffffffu;  // the source of a row in the compacted file

  // The sources of the merge about to run, and the compacted file it adds to.
  void begin(const std::vector<std::string>* paths, const std::string& base) {
    paths_ = paths;
    base_ = base;
    cached_.reset();
    cached_table_ = py::object();
  }

  // The rows to keep of row group `group` of part `source` (None: all of them); `ids` are the
  // entry ids of the part's rows, the group's first at `first`.
  py::object keep(py::object table, const py::object& ids, size_t first, uint32_t source, uint32_t group) {
    const size_t n = nuvra::int_argument<size_t>(table.attr("num_rows"), "num_rows");
    TableView view(table);
    std::vector<uint64_t> hashes(n, 0xcbf29ce484222325ull);
    for (const ColumnView& c : view.columns) c.hash_into(hashes);
    const bool by_entry = !ids.is_none() && PyList_Check(ids.ptr()) && py::len(ids) >= first + n;
    std::vector<uint8_t> mask((n + 7) / 8, 0);
    size_t dropped = 0;
    contents_.reserve(contents_.size() + n);
    for (size_t i = 0; i < n; ++i) {
      std::string entry = by_entry ? text_of(py::list(ids)[first + i]) : std::string();
      bool repeat = by_entry && (entries_.contains(entry) || settled_entry(entry));
      const uint64_t hash = hashes[i] & g_hash_mask;
      std::optional<std::string> mine;
      auto bytes = [&]() -> const std::string& {
        if (!mine) mine = view.row_bytes(i);
        return *mine;
      };
      auto slot = repeat ? contents_.end() : contents_.find(hash);
      if (slot != contents_.end()) {
        repeat = row_of(slot->second.first, source, group, view) == bytes();
        for (size_t m = 0; !repeat && m < slot->second.more.size(); ++m)
          repeat = row_of(slot->second.more[m], source, group, view) == bytes();
      }
      if (!repeat) {
        auto range = std::equal_range(settled_.begin(), settled_.end(), Slot{hash, 0, 0});
        for (auto s = range.first; !repeat && s != range.second; ++s)
          repeat = row_of(Where{kBase, s->group, s->row}, source, group, view) == bytes();
      }
      if (repeat) {
        ++dropped;
        continue;
      }
      // Only kept rows are remembered: a later row is compared with what the file holds.
      mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      const Where here{source, group, static_cast<uint32_t>(i)};
      if (slot == contents_.end()) contents_.emplace(hash, Rows{here, {}});
      else slot->second.more.push_back(here);
      kept_.push_back(hash);
      if (by_entry) entries_.insert(std::move(entry));
    }
    repeats_ += dropped;
    if (dropped == 0) return py::none();
    py::object pa = bound("pa");
    return pa.attr("Array").attr("from_buffers")(
        pa.attr("bool_")(), n, py::make_tuple(py::none(), buffer(mask.data(), mask.size())), 0);
  }

  // The rows kept since begin are now in the compacted file, in its row groups from
  // `first_group` on, `sizes` rows each.
  void settle(uint32_t first_group, const std::vector<size_t>& sizes) {
    const size_t before = settled_.size();
    size_t at = 0;
    for (size_t g = 0; g < sizes.size(); ++g)
      for (size_t r = 0; r < sizes[g] && at < kept_.size(); ++r, ++at)
        settled_.push_back(Slot{kept_[at], first_group + static_cast<uint32_t>(g), static_cast<uint32_t>(r)});
    std::sort(settled_.begin() + static_cast<std::ptrdiff_t>(before), settled_.end());
    std::inplace_merge(settled_.begin(), settled_.begin() + static_cast<std::ptrdiff_t>(before), settled_.end());
    const size_t known = settled_entries_.size();
    for (const std::string& e : entries_) settled_entries_.push_back(entry_digest(e));
    std::sort(settled_entries_.begin() + static_cast<std::ptrdiff_t>(known), settled_entries_.end());
    std::inplace_merge(settled_entries_.begin(), settled_entries_.begin() + static_cast<std::ptrdiff_t>(known),
                       settled_entries_.end());
    forget_fresh();
  }

  // A merge that failed: what it kept is not in the file.
  void forget_fresh() {
    contents_ = {};
    entries_ = {};
    kept_ = {};
    cached_.reset();
    cached_table_ = py::object();
  }

  // The rows a compacted file already holds (one this process did not write): remembered by
  // content, their entries being unknown.
  void index_base(const std::string& base) {
    py::object file = parquet_file(base);
    const long groups = nuvra::int_argument<long>(file.attr("num_row_groups"), "num_row_groups");
    kept_.clear();
    std::vector<size_t> sizes;
    for (long g = 0; g < groups; ++g) {
      py::object table = file.attr("read_row_group")(g);
      TableView view(table);
      const size_t n = nuvra::int_argument<size_t>(table.attr("num_rows"), "num_rows");
      std::vector<uint64_t> hashes(n, 0xcbf29ce484222325ull);
      for (const ColumnView& c : view.columns) c.hash_into(hashes);
      for (uint64_t h : hashes) kept_.push_back(h & g_hash_mask);
      sizes.push_back(n);
    }
    settle(0, sizes);
  }

  size_t repeats() const { return repeats_; }
  size_t remembered() const { return settled_.size(); }

 private:
  struct Where {
    uint32_t source, group, row;
  };
  // The rows met with one hash: the first held in place (no allocation per row), later ones beside it.
  struct Rows {
    Where first;
    std::vector<Where> more;
  };
  struct Slot {
    uint64_t hash;
    uint32_t group, row;
    bool operator<(const Slot& o) const { return hash < o.hash; }
  };
  using Digest = std::pair<uint64_t, uint64_t>;
  static Digest entry_digest(const std::string& e) {
    return {digest_bytes(reinterpret_cast<const unsigned char*>(e.data()), e.size()), std::hash<std::string>{}(e)};
  }
  bool settled_entry(const std::string& e) const {
    return !settled_entries_.empty() && std::binary_search(settled_entries_.begin(), settled_entries_.end(), entry_digest(e));
  }

  // An earlier row's bytes: from the group in hand, else read again from its part or the file.
  std::string row_of(const Where& w, uint32_t source, uint32_t group, const TableView& current) {
    if (w.source == source && w.group == group) return current.row_bytes(w.row);
    if (!cached_ || cached_source_ != w.source || cached_group_ != w.group) {
      cached_.reset();
      const std::string& path = w.source == kBase ? base_ : (*paths_)[w.source];
      py::object table = parquet_file(path).attr("read_row_group")(w.group);
      cached_.emplace(table);
      cached_table_ = table;
      cached_source_ = w.source;
      cached_group_ = w.group;
    }
    return cached_->row_bytes(w.row);
  }

  const std::vector<std::string>* paths_ = nullptr;
  std::string base_;
  std::vector<Slot> settled_;
  std::vector<Digest> settled_entries_;
  std::unordered_set<std::string> entries_;
  std::unordered_map<uint64_t, Rows> contents_;
  std::vector<uint64_t> kept_;  // hashes of the rows kept since begin, in order
  std::optional<TableView> cached_;
  py::object cached_table_;
  uint32_t cached_source_ = 0, cached_group_ = 0;
  size_t repeats_ = 0;
};


// A part's entry ids (None without them), and its schema without the key that held them in
// parts of earlier builds.
std::pair<py::object, py::object> part_schema(py::handle file, const std::string& path) {
  py::object schema = file.attr("schema_arrow");
  py::object metadata = schema.attr("metadata");
  py::object ids = py::none();
  std::error_code ec;
  if (fs::exists(ids_path(path), ec)) {
    py::object f = nuvra::import("builtins", "open")(ids_path(path), "rb");
    py::object data = f.attr("read")();
    f.attr("close")();
    ids = nuvra::parse_json(data);
  }
  if (!metadata.is_none()) {
    py::dict rest;
    for (auto item : py::dict(metadata)) {
      if (py::bytes(kEntryIdsKey).equal(item.first)) ids = nuvra::parse_json(item.second);
      else rest[item.first] = item.second;
    }
    schema = schema.attr("remove_metadata")();
    if (py::len(rest) > 0) schema = schema.attr("with_metadata")(rest);
  }
  return {schema, ids};
}


struct Merged {
  size_t rows = 0, repeats = 0;
};

// The compacted file of a parts folder: the rows of its parts up to the one its mark names, each
// once, in part order. A later merge of the folder reads it before any part.
constexpr const char* kCompacted = "compacted.parquet";
std::string compacted_in(const std::string& dir) { return (fs::path(dir) / kCompacted).string(); }
std::string mark_path(const std::string& base) { return base + ".through"; }

// An output's compaction, from the first one to the stop: its dedupe and its mark (how many
// compactions went through, and the last part index in the compacted file).
struct Output {
  Seen seen;
  long generation = 0, through = -1;
  bool adopted_taken = false, failing = false;
  std::string mark() const { return std::to_string(generation) + " " + std::to_string(through); }
};

// The folder's compacted file as its last compaction left it: one cut short by a crash is undone
// (its parts are still there). Its rows are remembered unless `own` (this process wrote it).
void load(Output& o, const std::string& dir, bool index) {
  const std::string base = compacted_in(dir);
  std::error_code ec;
  if (fs::exists(mark_path(base), ec)) {
    std::FILE* f = std::fopen(mark_path(base).c_str(), "rb");
    long generation = 0, through = -1;
    if (f != nullptr) {
      if (std::fscanf(f, "%ld %ld", &generation, &through) == 2) {
        o.generation = generation;
        o.through = through;
      }
      std::fclose(f);
    }
  }
  restore_appended(base, o.mark());
  if (index && fs::exists(base, ec)) o.seen.index_base(base);
}

// Each output this process compacts, by parts folder (used with the GIL held).
std::unordered_map<std::string, std::unique_ptr<Output>>& outputs() {
  static auto* all = new std::unordered_map<std::string, std::unique_ptr<Output>>();
  return *all;
}
Output& output_of(const std::string& dir) {
  auto& slot = outputs()[dir];
  if (!slot) {
    slot = std::make_unique<Output>();
    load(*slot, dir, true);
  }
  return *slot;
}

std::string joined_path(py::handle directory, const std::string& name) {
  // os.path.join keeps the caller's form of the directory (a relative path stays relative).
  return nuvra::name_text(nuvra::import("os.path", "join")(directory, name), "directory");
}

// Removes a parts folder whose rows are in the file. One the system refuses to remove (too few
// descriptors, a read-only folder) is named in one line, so nobody wonders what it holds.
void remove_parts_folder(const std::string& dir) {
  std::error_code ec, gone;
  fs::remove_all(dir, ec);
  if (ec && fs::exists(dir, gone))
    log(kWarning, "[EventHistorian] Could not remove %s (%s): its rows are in the file, it can be deleted",
        py::str(dir), py::str(ec.message()));
}

// The part files of a folder not yet in its compacted file, in writing order. Those it already
// holds (a compaction that ended before removing them) are removed.
std::vector<std::string> new_parts(const fs::path& dir, long through) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".parquet") || name == kCompacted) continue;
    const auto index = nuvra::core::part_index_of(name);
    if (index && *index <= through) {
      fs::remove(entry.path(), ec);
      fs::remove(ids_path(entry.path().string()), ec);
      continue;
    }
    names.push_back(std::move(name));
  }
  nuvra::core::sort_parts(names);
  for (std::string& name : names) name = (dir / name).string();
  return names;
}

// A folder's files to merge, its compacted file first.
std::vector<std::string> sources_of(const std::string& dir, Output& o) {
  std::vector<std::string> out;
  std::error_code ec;
  if (fs::exists(compacted_in(dir), ec)) out.push_back(compacted_in(dir));
  for (std::string& p : new_parts(dir, o.through)) out.push_back(std::move(p));
  return out;
}

// The rows of `paths` not yet in `base` into it (made when absent), each once: written to a file
// beside it whose row groups are then added to it in place, so a compaction costs the rows it
// adds. `mark` is the output's mark now; a failed addition is undone at once. A failed allocation
// leaves as a MemoryError naming the part and its size.
Merged merge_into(Seen& seen, const std::vector<std::string>& paths, const std::string& base, const std::string& mark) {
  py::object pq = bound("pq"), pa = bound("pa");
  const std::string adding = base + ".adding";
  seen.begin(&paths, base);
  const size_t repeats_before = seen.repeats();
  py::object writer = py::none();
  py::list held;
  long rows = 0, bytes = 0;
  Merged out;
  std::string where = "opening " + (paths.empty() ? base : paths[0]);
  size_t group_rows = 0, group_columns = 0;
  auto write_held = [&] {
    if (rows == 0) return;
    where = "writing " + with_commas(static_cast<size_t>(rows)) + " merged rows to " + adding;
    writer.attr("write_table")(pa.attr("concat_tables")(held));
    held = py::list();
    rows = bytes = 0;
  };
  auto merge = [&] {
    for (size_t s = 0; s < paths.size(); ++s) {
      where = "reading " + paths[s];
      py::object file = parquet_file(paths[s]);
      auto [schema, ids] = part_schema(file, paths[s]);
      if (writer.is_none()) {
        room_to_open(py::len(schema), "opening " + adding);
        writer = pq.attr("ParquetWriter")(adding, schema);
      }
      const long groups = nuvra::int_argument<long>(file.attr("num_row_groups"), "num_row_groups");
      size_t first = 0;
      for (long g = 0; g < groups; ++g) {
        py::object meta = file.attr("metadata").attr("row_group")(g);
        group_rows = nuvra::int_argument<size_t>(meta.attr("num_rows"), "num_rows");
        group_columns = nuvra::int_argument<size_t>(meta.attr("num_columns"), "num_columns");
        where = "reading row group " + std::to_string(g) + " of " + paths[s];
        py::object table = file.attr("read_row_group")(g).attr("replace_schema_metadata")(schema.attr("metadata"));
        py::object mask = seen.keep(table, ids, first, static_cast<uint32_t>(s), static_cast<uint32_t>(g));
        first += group_rows;
        if (!mask.is_none()) table = table.attr("filter")(mask);
        const long kept = nuvra::int_argument<long>(table.attr("num_rows"), "num_rows");
        out.rows += static_cast<size_t>(kept);
        held.append(table);
        rows += kept;
        bytes += nuvra::int_argument<long>(table.attr("nbytes"), "nbytes");
        if (rows >= kMergeRows || (bytes >= kMergeBytes && rows >= static_cast<long>(kMinGroupRows))) write_held();
      }
    }
    write_held();
    if (!writer.is_none()) writer.attr("close")();
  };
  std::error_code ec;
  auto drop = [&] {
    if (!writer.is_none()) {
      try {
        writer.attr("close")();
      } catch (py::error_already_set& e) {
        fs::remove(adding, ec);
        seen.forget_fresh();
        nuvra::rethrow_unless_ordinary(e);  // else the merge's own error is the one that leaves
      }
    }
    fs::remove(adding, ec);
    seen.forget_fresh();
  };
  try {
    merge();
  } catch (std::bad_alloc&) {
    drop();
    out_of_memory(nullptr, memory_text(where, group_rows, group_columns));
  } catch (py::error_already_set& e) {
    drop();
    // Before any row group's size is known, an error that says what it was building stands as it is.
    if (failed_allocation(e) && (group_columns > 0 || error_text(e).empty()))
      out_of_memory(&e, memory_text(where, group_rows, group_columns));
    throw;
  }
  out.repeats = seen.repeats() - repeats_before;
  if (writer.is_none()) return out;
  const bool made = !fs::exists(base, ec);
  if (out.rows == 0 && !made) {
    fs::remove(adding, ec);
    seen.forget_fresh();
    return out;
  }
  std::vector<size_t> sizes;
  try {
    py::object meta = pq.attr("read_metadata")(adding);
    const long groups = nuvra::int_argument<long>(meta.attr("num_row_groups"), "num_row_groups");
    for (long g = 0; g < groups; ++g)
      sizes.push_back(nuvra::int_argument<size_t>(meta.attr("row_group")(g).attr("num_rows"), "num_rows"));
    uint32_t first_group = 0;
    if (made) {
      nuvra::import("os", "replace")(adding, base);
    } else {
      first_group = nuvra::int_argument<uint32_t>(pq.attr("read_metadata")(base).attr("num_row_groups"), "num_row_groups");
      try {
        append_row_groups(base, adding, mark);
      } catch (py::error_already_set&) {
        restore_appended(base, mark);
        throw;
      }
      fs::remove(adding, ec);
    }
    seen.settle(first_group, sizes);
  } catch (py::error_already_set&) {
    fs::remove(adding, ec);
    seen.forget_fresh();
    throw;
  }
  return out;
}

// One compaction of a folder: the adopted folders' files and its own new parts into its
// compacted file; then the mark moves on and what was merged is removed.
Merged compact_step(Output& o, const std::string& dir, const std::vector<std::string>& adopted) {
  const std::string base = compacted_in(dir);
  std::vector<std::string> paths;
  std::vector<Output> theirs(adopted.size());
  for (size_t i = 0; i < adopted.size(); ++i) {
    load(theirs[i], adopted[i], false);
    for (std::string& p : sources_of(adopted[i], theirs[i])) paths.push_back(std::move(p));
  }
  const std::vector<std::string> own = new_parts(dir, o.through);
  paths.insert(paths.end(), own.begin(), own.end());
  if (paths.empty()) return {};
  const Merged merged = merge_into(o.seen, paths, base, o.mark());
  for (const std::string& p : own)
    if (auto index = nuvra::core::part_index_of(fs::path(p).filename().string())) o.through = std::max(o.through, *index);
  ++o.generation;
  std::error_code ec;
  if (fs::exists(base, ec)) {
    write_whole_file(mark_path(base), o.mark());
    appended(base);
  }
  for (const std::string& p : own) {
    fs::remove(p, ec);
    fs::remove(ids_path(p), ec);
  }
  for (const std::string& a : adopted) remove_parts_folder(a);
  return merged;
}

// One part without a repeated row is already the final file: it is moved into place, not
// written again (`vouched`: digests of parts known to hold no repeated row).
bool moves_whole(const std::string& path, const Digests& vouched) {
  if (!vouched.empty() && vouched.contains(file_digest(path))) return true;
  py::object file = parquet_file(path);
  if (!file.attr("schema_arrow").attr("metadata").is_none()) return false;
  auto [schema, ids] = part_schema(file, path);
  const std::vector<std::string> paths{path};
  Seen probe;
  probe.begin(&paths, "");
  const long groups = nuvra::int_argument<long>(file.attr("num_row_groups"), "num_row_groups");
  size_t first = 0;
  for (long g = 0; g < groups; ++g) {
    py::object table = file.attr("read_row_group")(g);
    if (!probe.keep(table, ids, first, 0, static_cast<uint32_t>(g)).is_none()) return false;
    first += nuvra::int_argument<size_t>(table.attr("num_rows"), "num_rows");
  }
  return true;
}

// After each flush: once the parts not yet compacted (two at least) hold this many rows, or are this many, a
// compaction is queued on the writer thread, behind the flushes, so a stop merges a bounded
// number of rows whatever the run's length, and the folder holds about the file's size.
constexpr long kCompactRows = 1L << 14, kCompactParts = 32;

void compact_folder(py::handle self, const char* dir_attr, const char* adopted_attr, size_t at_least) {
  py::object dir = self.attr(dir_attr);
  if (dir.is_none() || !truthy(dir)) return;
  const std::string d = nuvra::name_text(dir, dir_attr);
  std::error_code ec;
  if (!fs::is_directory(d, ec)) return;
  Output& o = output_of(d);
  std::vector<std::string> adopted;
  if (!o.adopted_taken)
    for (py::handle a : self.attr(adopted_attr)) adopted.push_back(nuvra::name_text(a, "adopted"));
  if (adopted.empty() && new_parts(d, o.through).size() < at_least) return;
  try {
    const Merged merged = compact_step(o, d, adopted);
    o.adopted_taken = true;
    unique_parts().erase(d);  // a single part is never moved whole once the folder is compacted
    if (merged.repeats > 0)
      log(kDebug, "[EventHistorian] Compacted %d row(s) into %s, %d repeated row(s) left out", merged.rows,
          compacted_in(d), merged.repeats);
    if (o.failing) log(kWarning, "[EventHistorian] Compacting the parts of %s works again", d);
    o.failing = false;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log(o.failing ? kDebug : kError,
        "[EventHistorian] Compacting the parts of %s failed; they stay on disk for the stop's merge: %s", d,
        reason_of(e));
    o.failing = true;
  }
}

// The step file's parts, and the cycle file's once some wait (one part per cycle: few, small).
void compact_running(py::object self) {
  compact_folder(self, "_parts_dir", "_adopted_parts", 1);
  compact_folder(self, "_cycle_parts_dir", "_cycle_adopted_parts", static_cast<size_t>(kCompactParts));
}

void maybe_compact(py::handle self, size_t rows) {
  static const nuvra::Name unmerged_rows("_unmerged_rows"), unmerged_parts("_unmerged_parts"), task("_compaction");
  const long r = nuvra::int_argument<long>(self.attr(unmerged_rows), "_unmerged_rows") + static_cast<long>(rows);
  const long p = nuvra::int_argument<long>(self.attr(unmerged_parts), "_unmerged_parts") + 1;
  self.attr(unmerged_rows) = r;
  self.attr(unmerged_parts) = p;
  // One part alone is left as it is: the stop moves it into place whole.
  if (p < 2 || (r < kCompactRows && p < kCompactParts)) return;
  py::object queued = self.attr(task);
  if (!queued.is_none() && !nuvra::truth(queued.attr("done")())) return;  // it takes these parts too
  self.attr(unmerged_rows) = 0;
  self.attr(unmerged_parts) = 0;
  self.attr(task) = worker(self).attr("submit")(self.attr("_compact_running"));
}

void compact_parts(py::object parts_dir, py::object final_path, py::object adopted_dirs) {
  if (parts_dir.is_none() || final_path.is_none() || !truthy(parts_dir) || !truthy(final_path)) return;
  const std::string dir = nuvra::name_text(parts_dir, "parts_dir");
  const std::string target = nuvra::name_text(final_path, "final_path");
  Output& o = output_of(dir);
  std::vector<std::string> adopted, dirs;
  if (!adopted_dirs.is_none())
    for (py::handle a : adopted_dirs) dirs.push_back(nuvra::name_text(a, "parts_dir"));
  if (!o.adopted_taken) adopted = dirs;
  dirs.push_back(dir);
  const std::string base = compacted_in(dir);
  std::error_code ec;
  auto remove_dirs = [&] {
    for (const std::string& d : dirs) remove_parts_folder(d);
    outputs().erase(dir);
    unique_parts().erase(dir);
  };
  size_t count = 0;
  try {
    std::vector<std::string> own = new_parts(dir, o.through);
    count = own.size() + adopted.size() + (fs::exists(base, ec) ? 1 : 0);
    if (!fs::exists(base, ec) && adopted.empty()) {
      if (own.empty()) {
        for (const std::string& d : dirs) remove_parts_folder(d);
        outputs().erase(dir);
        return;
      }
      auto known = unique_parts().find(dir);
      if (own.size() == 1 && moves_whole(own[0], known != unique_parts().end() ? known->second : Digests())) {
        nuvra::import("os", "replace")(own[0], target);
        remove_dirs();
        return;
      }
    }
    const Merged merged = compact_step(o, dir, adopted);
    o.adopted_taken = true;
    if (merged.repeats > 0)
      log(kDebug, "[EventHistorian] Merged %d part file(s) into %s, %d repeated row(s) left out", count, final_path,
          merged.repeats);
    if (fs::exists(base, ec)) nuvra::import("os", "replace")(base, target);
    remove_dirs();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log(kError, "[EventHistorian] Failed to compact %d part file(s) from %s into %s; leaving parts on disk: %s",
        count, parts_dir, final_path, reason_of(e));
  }
}

// A descriptor holding a folder's lock for as long as it lives.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Each "<name>.parquet.parts" folder directly in `directory` that holds parts, has no final file
// "<name>.parquet" and whose lock nobody holds (its historian died) is merged into that final
// file and removed. A folder whose merge fails stays as it is, after an error line.
py::list recover_abandoned_parts(py::object directory) {
  const fs::path dir = nuvra::name_text(directory, "directory");
  constexpr std::string_view kTail = ".parts";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".parquet.parts") && entry.is_directory(ec)) names.push_back(std::move(name));
  }
  if (ec && !fs::is_directory(dir)) nuvra::raise(PyExc_FileNotFoundError, "no such folder: " + dir.string());
  std::sort(names.begin(), names.end());
  py::list out;
  for (const std::string& name : names) {
    const std::string folder = joined_path(directory, name);
    const std::string final_path = folder.substr(0, folder.size() - kTail.size());
    FolderLock lock(folder);
    if (!lock.held()) continue;
    size_t count = 0;
    try {
      Output o;
      load(o, folder, false);
      const std::string base = compacted_in(folder);
      const std::vector<std::string> own = new_parts(folder, o.through);
      count = own.size();
      if (fs::exists(final_path, ec) || (own.empty() && !fs::exists(base, ec))) continue;
      if (fs::exists(base, ec)) o.seen.index_base(base);
      compact_step(o, folder, {});
      nuvra::import("os", "replace")(base, final_path);
      remove_parts_folder(folder);
      py::object rows = bound("pq").attr("read_metadata")(final_path).attr("num_rows");
      out.append(py::make_tuple(final_path, rows));
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      log(kError, "[EventHistorian] Failed to recover %d part file(s) from %s; leaving them on disk: %s", count,
          folder, reason_of(e));
    }
  }
  return out;
}

}  // namespace

void reopen_finished(const std::string& final_file) {
  const std::string base = compacted_in(final_file + ".parts");
  std::error_code ec;
  if (fs::exists(final_file, ec) && !fs::exists(base, ec)) nuvra::import("os", "replace")(final_file, base);
}

long next_part_index(const std::string& dir) {
  Output o;
  load(o, dir, false);
  long next = o.through + 1;
  for (const std::string& p : new_parts(dir, o.through))
    if (auto index = nuvra::core::part_index_of(fs::path(p).filename().string())) next = std::max(next, *index + 1);
  return next;
}

namespace {

void set_row_hash_bits(long bits) {
  if (bits < 0 || bits > 64) nuvra::value_error("bits must be within 0..64, not " + std::to_string(bits));
  g_hash_mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

long unwritten_rows(py::object self) {
  return static_cast<long>(pending(self).size()) +
         nuvra::int_argument<long>(self.attr("_rows_in_flight"), "_rows_in_flight");
}

}  // namespace

void add_rows(nuvra::Class& c) {
  c.method("_ensure_writer", {"self"}, ensure_writer)
      .method("_coerce_vector", {"self", "vector: list", "target_len: int", "label: str"}, coerce_vector)
      .method("_materialize_row", {"self", "row: Dict[str, Any]"}, materialize_row)
      .method("_flush_rows", {"self", "rows: Sequence[Dict[str, Any]]"}, flush_rows)
      .method("_drain_pending", {"self"}, drain_pending)
      .method("_compact_running", {"self"}, compact_running)
      .staticmethod("_compact_parts",
                    {"parts_dir: Optional[str]", "final_path: Optional[str]", "adopted: Optional[List[str]] = None"},
                    compact_parts)
      .property("unwritten_rows", unwritten_rows);
}

void add_row_functions(py::module_& m) {
  nuvra::def(m, "recover_abandoned_parts", {"directory: str"}, recover_abandoned_parts,
             "Merges each parts folder in `directory` left by a historian that died (parts, no final file, not "
             "locked) into its final file; returns (final path, rows written) for each.");
  nuvra::def(m, "_set_row_hash_bits", {"bits: int"}, set_row_hash_bits,
             "Keeps this many bits of the merge's row hash (64: all); fewer force collisions.");
}

}  // namespace ledgerrelay
