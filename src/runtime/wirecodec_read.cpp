// DataType wire bytes to host values.
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <vector>

#include <pybind11/numpy.h>

#include "runtime/core/wire_schema.h"
#include "runtime/errors.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/wirecodec.h"

namespace nuvra::codec {
namespace dt = wire::schema::data_type;
namespace sc = wire::schema;

namespace {

const Logger& log() {
  static const Logger l("nuvra_core.networking.deserializer");
  return l;
}

py::object decoded_text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// A list of arrays comes back as the list serialize_list_of_ndarrays sent; anything else as a tuple.
py::object read_tuple(std::string_view payload) {
  std::vector<py::object> members;
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::tuple::kValues) members.push_back(read_value(f.payload));
  }
  bool arrays = !members.empty();
  for (const auto& m : members) arrays = arrays && py::isinstance<py::array>(m);
  PyObject* out = arrays ? PyList_New(static_cast<Py_ssize_t>(members.size()))
                         : PyTuple_New(static_cast<Py_ssize_t>(members.size()));
  py::object result = steal(out);
  for (size_t i = 0; i < members.size(); ++i) {
    PyObject* item = members[i].release().ptr();
    if (arrays) PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
    else PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
  }
  return result;
}

uint64_t load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// A hash of a map key, eight bytes at a time (keys are short; the last word overlaps the one
// before), the first and last words mixed by one wide multiply: cheap enough for every key
// read. Serves both tables below.
uint32_t key_hash(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load8(p);
    b = load8(p + n - 8);
    for (size_t i = 8; i + 8 < n; i += 8) a = std::rotl((a ^ load8(p + i)) * 0x87C37B91114253D5ull, 31);
  } else {
    for (size_t i = 0; i < n; ++i) a |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  }
  // One wide multiply; folding its halves makes every input bit reach the low bits.
  unsigned __int128 m = static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ull) * (b ^ 0xC2B2AE3D27D4EB4Full ^ n);
  uint64_t h = static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  h ^= b;  // the product alone would be 0 for one first word
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Equal texts; keys of 8 to 16 bytes, the usual ones, by two overlapping words.
bool same_text(std::string_view a, const char* b, size_t n) {
  if (a.size() != n) return false;
  if (n >= 8 && n <= 16) return load8(a.data()) == load8(b) && load8(a.data() + n - 8) == load8(b + n - 8);
  return n == 0 || std::memcmp(a.data(), b, n) == 0;
}

// Map keys come back step after step: short ASCII keys keep their str object (and its hash)
// in a small table, so each is decoded and hashed once. A key may sit in either of two slots,
// so two keys of one map that share a slot do not push each other out on every read. Only
// touched with the GIL held; the table is never freed (it lives as long as the process).
py::object key_text(std::string_view s, uint32_t hash) {
  constexpr size_t kSlots = 512, kLongest = 48;
  static PyObject* slots[kSlots] = {};
  if (s.size() > kLongest) return decoded_text(s);
  PyObject** choices[] = {&slots[hash & (kSlots - 1)], &slots[(hash >> 16) & (kSlots - 1)]};
  for (PyObject** slot : choices) {
    PyObject* kept = *slot;
    if (kept != nullptr &&
        same_text(s, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(kept)), static_cast<size_t>(PyUnicode_GET_LENGTH(kept)))) {
      return py::reinterpret_borrow<py::object>(kept);
    }
  }
  py::object k = decoded_text(s);
  if (PyUnicode_IS_ASCII(k.ptr())) {
    PyObject** slot = *choices[0] == nullptr || *choices[1] != nullptr ? choices[0] : choices[1];
    Py_XDECREF(*slot);
    *slot = py::object(k).release().ptr();
  }
  return k;
}

// A DataType holding only a double, the commonest map value: read without the general walk.
constexpr char kDoubleTag = static_cast<char>((dt::kDouble << 3) | wire::kFixed64);
bool lone_double(std::string_view payload) { return payload.size() == 9 && payload[0] == kDoubleTag; }
double double_at(std::string_view payload) {
  double d;
  std::memcpy(&d, payload.data() + 1, 8);
  return d;
}

struct MapItem {
  std::string_view key, value;
  uint32_t hash;
  bool superseded = false;  // a later entry has the same key
  bool placed = false;
};

// Where each key of a map's entries last occurs, by an open-addressed table over the entries.
class EntryIndex {
 public:
  EntryIndex(std::pmr::vector<MapItem>& items, std::pmr::memory_resource* memory) : items_(items), slots_(memory) {
    size_t n = 32;
    while (n < items.size() * 2) n *= 2;
    slots_.assign(n, -1);
    for (size_t i = 0; i < items.size(); ++i) {
      int32_t& slot = find(items[i].key, items[i].hash);
      if (slot >= 0) items[static_cast<size_t>(slot)].superseded = true;  // a later duplicate wins
      slot = static_cast<int32_t>(i);
    }
  }
  // The index of the entry that holds `key`'s value, or -1.
  int32_t at(std::string_view key, uint32_t hash) { return find(key, hash); }
  // The entry holding the value of entry i's key.
  int32_t last_of(size_t i) {
    return items_[i].superseded ? find(items_[i].key, items_[i].hash) : static_cast<int32_t>(i);
  }

 private:
  int32_t& find(std::string_view key, uint32_t hash) {
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] >= 0) {
      const MapItem& item = items_[static_cast<size_t>(slots_[i])];
      if (item.hash == hash && same_text(key, item.key.data(), item.key.size())) break;
      i = (i + 1) & mask;
    }
    return slots_[i];
  }
  std::pmr::vector<MapItem>& items_;
  std::pmr::vector<int32_t> slots_;
};

// Entries in the order of the key list the writer sent; entries it does not list follow in
// wire order. Each key takes the value of its last entry on the wire.
py::object read_map(std::string_view payload) {
  // A map of a few dozen entries is indexed without touching the heap.
  std::array<std::byte, 2048> scratch;
  std::pmr::monotonic_buffer_resource memory(scratch.data(), scratch.size());
  std::pmr::vector<MapItem> items(&memory);
  std::pmr::vector<std::string_view> order(&memory);
  items.reserve(24);
  order.reserve(24);
  wire::Reader r(payload);
  while (!r.done()) {
    wire::Field f = r.next();
    if (f.number == sc::map::kKeys) {
      order.push_back(f.payload);
    } else if (f.number == sc::map::kValues) {
      wire::Entry e = wire::read_entry(f.payload);
      items.push_back({e.key, e.value, key_hash(e.key)});
    }
  }
  py::dict out;
  auto put = [&](const MapItem& item) {
    py::object k = key_text(item.key, item.hash);
    py::object v = lone_double(item.value) ? steal(PyFloat_FromDouble(double_at(item.value))) : read_value(item.value);
    if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
  };
  bool in_wire_order = order.size() == items.size();
  for (size_t i = 0; in_wire_order && i < order.size(); ++i) {
    in_wire_order = same_text(order[i], items[i].key.data(), items[i].key.size());
  }
  if (order.empty() || in_wire_order) {
    for (const MapItem& item : items) put(item);
    return std::move(out);
  }
  EntryIndex last(items, &memory);
  auto place = [&](int32_t at) {
    if (at < 0 || items[static_cast<size_t>(at)].placed) return;
    items[static_cast<size_t>(at)].placed = true;
    put(items[static_cast<size_t>(at)]);
  };
  for (std::string_view key : order) place(last.at(key, key_hash(key)));
  for (size_t i = 0; i < items.size(); ++i) place(last.last_of(i));
  return std::move(out);
}

py::object read_field(const wire::Field& f) {
  switch (f.number) {
    case dt::kBool: return py::bool_(f.value != 0);
    case dt::kUint32: return steal(PyLong_FromUnsignedLong(static_cast<uint32_t>(f.value)));
    case dt::kInt32: return steal(PyLong_FromLong(static_cast<int32_t>(f.value)));
    case dt::kInt64: return steal(PyLong_FromLongLong(static_cast<int64_t>(f.value)));
    case dt::kUint64: return steal(PyLong_FromUnsignedLongLong(f.value));
    case dt::kFloat: return steal(PyFloat_FromDouble(static_cast<double>(wire::as_float(f))));
    case dt::kDouble: return steal(PyFloat_FromDouble(wire::as_double(f)));
    case dt::kString: return decoded_text(f.payload);
    case dt::kTuple: return read_tuple(f.payload);
    case dt::kArray: return read_array(f.payload);
    case dt::kMap: return read_map(f.payload);
    case dt::kNone: return py::none();
    case dt::kSpace: return read_space(f.payload);
    case dt::kBytes: return py::bytes(f.payload.data(), f.payload.size());
  }
  return py::none();
}

bool expected_type(const wire::Field& f) {
  switch (f.number) {
    case dt::kBool: case dt::kUint32: case dt::kUint64: case dt::kInt32: case dt::kInt64:
      return f.type == wire::kVarint;
    case dt::kFloat: return f.type == wire::kFixed32;
    case dt::kDouble: return f.type == wire::kFixed64;
  }
  return f.type == wire::kLengthDelimited;
}

}  // namespace

py::object read_value(std::string_view payload) {
  NestingLevel level(read_nesting());
  try {
    if (level.too_deep()) throw wire::DecodeError("nested deeper than " + std::to_string(kMaxNesting) + " levels");
    wire::Reader r(payload);
    wire::Field last;
    bool known = false;
    while (!r.done()) {
      wire::Field f = r.next();
      if (f.number >= dt::kBool && f.number <= dt::kSpace) {
        if (!expected_type(f)) throw wire::DecodeError("field " + std::to_string(f.number) + " has the wrong wire type");
        last = f;  // one-of members: the last one on the wire wins
        known = true;
      }
    }
    if (known) return read_field(last);
    if (!payload.empty()) {
      log().warning("could not parse type '" + str_text(classes().data_type) + "', is it support?");
    }
    return py::none();
  } catch (const wire::DecodeError& e) {
    value_error(std::string("[Deserializer] Malformed DataType message: ") + e.what());
  }
}

}  // namespace nuvra::codec
