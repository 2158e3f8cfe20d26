// Pending step rows: native rows in one buffer per historian, seen from Python as a mutable
// sequence of dicts (PendingRows). A dict handed in is converted at once, so whatever reaches a
// flush is already checked and runs no Python code there.
#include <algorithm>
#include <limits>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/argcheck.h"
#include "runtime/truth.h"

namespace ledgerrelay {
namespace {

// A PendingRows object keeps its rows in a capsule of this name, held in its instance dict:
// rows_init puts it there, rows_of checks the name before casting the pointer, and the capsule's
// destructor deletes the Rows.
constexpr const char* kCapsule = "ledgerrelay.pending";
PyObject* g_type = nullptr;  // PendingRows, kept for the process

// The 14 keys of a pending row as a dict, in the order the intake has always written them.
constexpr size_t kRowKeys = 14;
// Borrowed pointers to the key objects that keys() holds, gathered once. Their order must match
// enum Key, as both index the same arrays.
const std::array<PyObject*, kRowKeys>& row_keys() {
  const Keys& k = keys();
  static const std::array<PyObject*, kRowKeys> names{
      k.run_id.ptr(),     k.sim_id.ptr(),   k.episode_id.ptr(), k.step_number.ptr(),  k.timestamp.ptr(),
      k.skill_name.ptr(), k.scenario.ptr(), k.reward.ptr(),     k.terminated.ptr(),   k.truncated.ptr(),
      k.obs_vec.ptr(),    k.action_vec.ptr(), k.sim_data_row.ptr(), k.skill_data_row.ptr()};
  return names;
}
// Positions in row_keys() and in the array row_values returns; a key added or moved here has to
// change there too, along with kRowKeys.
enum Key : size_t { kRunId, kSimId, kEpisodeId, kStepNumber, kTimestamp, kSkillName, kScenario, kReward,
                    kTerminated, kTruncated, kObsVec, kActionVec, kSimData, kSkillData };

// The row's values, each held before any is converted (str() or float() of one may change the
// row); a missing key a null object. PyDict_Next runs no Python code.
std::array<py::object, kRowKeys> row_values(PyObject* row) {
  std::array<py::object, kRowKeys> out;
  const auto& names = row_keys();
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  size_t at = 0;
  // The quick way: a dict whose first 14 entries have these very key objects in this order is read
  // in one pass, with no lookup. Keys are compared by identity, so an equal but distinct string
  // ends the loop, and the lookups below start again from the first key.
  for (; at < kRowKeys && PyDict_Next(row, &pos, &key, &value) && key == names[at]; ++at)
    out[at] = py::reinterpret_borrow<py::object>(value);
  if (at == kRowKeys) return out;
  for (at = 0; at < kRowKeys; ++at) {
    PyObject* v = PyDict_GetItemWithError(row, names[at]);
    // A null result means either a missing key or a failed lookup; only the pending error tells
    // them apart.
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    out[at] = py::reinterpret_borrow<py::object>(v);
  }
  return out;
}

// A missing or None flag becomes a null cell and leaves `out` as it was.
void set_flag(PendingRow& row, PendingRow::Cell cell, bool& out, const py::object& value) {
  if (!value || value.is_none()) return row.set_null(cell);
  out = truthy(value);
}

// Appends one vector to the row's shared value buffer and returns how many values it added. The
// key must be present and hold a list (a subclass will do); None is refused, unlike in the other
// cells.
uint32_t vector_of(PendingRow& row, const py::object& vector, const char* key, const char* label) {
  if (!vector) nuvra::key_error(key);
  if (!PyList_Check(vector.ptr())) nuvra::type_error(std::string(label) + " vector must be list, not " + nuvra::type_name(vector));
  return append_values(row, vector);
}

py::object text_cell(const PendingRow& row, PendingRow::Cell cell) {
  if (row.is_null(cell)) return py::none();
  const std::string& t = row.text[cell];
  return py::str(t.data(), t.size());
}

// Values [begin, end) of the row's buffer as Python floats, None where `missing` names the index.
// That list is ascending, so one search finds the start and the walk moves along it. With 3
// observation and 2 action values and missing {1, 4}, the range [0, 3) gives None at place 1, and
// [3, 5) starts at entry 4 and gives None at its own place 1.
py::list values_list(const PendingRow& row, size_t begin, size_t end) {
  py::list out(end - begin);
  auto missing = std::lower_bound(row.missing.begin(), row.missing.end(), begin);
  for (size_t i = begin; i < end; ++i) {
    py::object v;
    if (missing != row.missing.end() && *missing == i) {
      v = py::none();
      ++missing;
    } else {
      v = py::float_(row.values[i]);
    }
    // PyList_SET_ITEM takes over the reference, hence the release; the new list's slots are empty,
    // so nothing is overwritten.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i - begin), v.release().ptr());
  }
  return out;
}

py::object held_or_none(const py::object& v) { return v ? v : py::object(py::none()); }

// --- PendingRows -----------------------------------------------------------------------------

Rows& rows_or_raise(py::handle self) {
  // Null when `__init__` has not stored a capsule, as in a subclass that skips it. The reference
  // returned lives only as long as that capsule.
  Rows* rows = rows_of(self);
  if (rows == nullptr) nuvra::type_error("PendingRows was not initialised");
  return *rows;
}

// A list index: `__index__` of the value, negative from the end; IndexError outside [0, size).
size_t position(py::handle index, size_t size) {
  if (!PyIndex_Check(index.ptr()))
    nuvra::type_error("pending row indices must be integers or slices, not " + nuvra::type_name(index));
  Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
  // -1 is also a legal index, so the error state decides. With 5 rows, -2 becomes 3, while -6
  // becomes -1 and is out of range.
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (i < 0) i += static_cast<Py_ssize_t>(size);
  if (i < 0 || static_cast<size_t>(i) >= size) nuvra::raise(PyExc_IndexError, "pending row index out of range");
  return static_cast<size_t>(i);
}

struct Span {
  Py_ssize_t start, stop, step, count;
};
Span span_of(py::handle slice, size_t size) {
  Span s{};
  if (PySlice_Unpack(slice.ptr(), &s.start, &s.stop, &s.step) < 0) throw py::error_already_set();
  // Clips start and stop to the sequence and returns how many rows the slice picks; the loops run
  // by this count, not by stop. With 5 rows, [::-2] gives start 4 and count 3: rows 4, 2 and 0.
  s.count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(size), &s.start, &s.stop, s.step);
  return s;
}

void rows_init(py::object self, py::object rows) {
  // Converted before the capsule is stored, so a bad row raises and leaves the object as it was.
  Rows taken = rows.is_none() ? Rows() : rows_given(rows);
  self.attr(keys().buffer) = py::capsule(new Rows(std::move(taken)), kCapsule, [](void* p) { delete static_cast<Rows*>(p); });
}

// The rows read are held first: making their dicts allocates, and a collection that runs then may
// run code that changes this sequence.
py::object rows_item(py::object self, py::object index) {
  Rows& rows = rows_or_raise(self);
  if (!PySlice_Check(index.ptr())) {
    const RowPtr row = rows[position(index, rows.size())];
    return dict_of_row(*row);
  }
  const Span s = span_of(index, rows.size());
  Rows picked;
  for (Py_ssize_t i = 0, at = s.start; i < s.count; ++i, at += s.step) picked.push_back(rows[static_cast<size_t>(at)]);
  py::list out;
  for (const RowPtr& row : picked) out.append(dict_of_row(*row));
  return std::move(out);
}

// Rows leaving the sequence are released only once it is whole again: a row's last reference
// may hold a step's maps, whose release can run code.
Rows taken_out(Rows& rows, Rows::iterator first, Rows::iterator last) {
  // Moved out before the erase, so the erase only destroys emptied slots; the caller must keep the
  // result until it has finished changing the sequence.
  Rows out(std::make_move_iterator(first), std::make_move_iterator(last));
  rows.erase(first, last);
  return out;
}

void rows_set_item(py::object self, py::object index, py::object value) {
  if (!PySlice_Check(index.ptr())) {
    // Converted before the sequence is looked at: the conversion may run code that changes it, so
    // its buffer and size are read afterwards.
    RowPtr row = shared_row(row_of_dict(value));
    Rows& rows = rows_or_raise(self);
    rows[position(index, rows.size())] = std::move(row);
    return;
  }
  // This is a separate vector even when `value` is this same sequence, so assigning a sequence to
  // a slice of itself does not read rows while they move.
  Rows given = rows_given(value);
  Rows& rows = rows_or_raise(self);
  const Span s = span_of(index, rows.size());
  // A plain slice may change the length: 3 rows put in place of [1:3] of 5 rows drop 2 and leave
  // 6. An empty slice only inserts at its start.
  if (s.step == 1) {
    const Rows dropped = taken_out(rows, rows.begin() + s.start, rows.begin() + s.start + s.count);
    rows.insert(rows.begin() + s.start, std::make_move_iterator(given.begin()), std::make_move_iterator(given.end()));
    return;
  }
  // Any other step, -1 included, needs one new row for each place: [::2] of 5 rows takes exactly
  // 3.
  if (static_cast<size_t>(s.count) != given.size())
    nuvra::value_error("attempt to assign sequence of size " + std::to_string(given.size()) + " to extended slice of size " +
                       std::to_string(s.count));
  // Swapped: the replaced rows leave with `given`, after the loop.
  for (Py_ssize_t i = 0, at = s.start; i < s.count; ++i, at += s.step) rows[static_cast<size_t>(at)].swap(given[static_cast<size_t>(i)]);
}

void rows_del_item(py::object self, py::object index) {
  Rows& rows = rows_or_raise(self);
  if (!PySlice_Check(index.ptr())) {
    const auto at = rows.begin() + static_cast<Py_ssize_t>(position(index, rows.size()));
    const Rows dropped = taken_out(rows, at, at + 1);
    return;
  }
  const Span s = span_of(index, rows.size());
  if (s.count == 0) return;
  if (s.step == 1) {
    const Rows dropped = taken_out(rows, rows.begin() + s.start, rows.begin() + s.start + s.count);
    return;
  }
  // From the highest index down, so the ones still to go keep their places.
  Rows dropped;
  // For [::2] of 5 rows, start 0 and count 3 give first = 4 and step -2, so 4, 2 and 0 are erased
  // in turn. A negative step already starts at its highest index.
  Py_ssize_t first = s.step > 0 ? s.start + (s.count - 1) * s.step : s.start, step = s.step > 0 ? -s.step : s.step;
  for (Py_ssize_t i = 0, at = first; i < s.count; ++i, at += step) {
    dropped.push_back(std::move(rows[static_cast<size_t>(at)]));
    rows.erase(rows.begin() + at);
  }
}

void rows_insert(py::object self, py::object index, py::object value) {
  RowPtr row = shared_row(row_of_dict(value));
  Rows& rows = rows_or_raise(self);
  const auto size = static_cast<Py_ssize_t>(rows.size());
  if (!PyIndex_Check(index.ptr())) nuvra::type_error("an index must be an integer, not " + nuvra::type_name(index));
  Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamped, as list.insert does
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  // With 3 rows, -1 inserts at 2, before the last row; -10 becomes 0, and 99 is cut to 3, the end.
  if (i < 0) i = std::max<Py_ssize_t>(0, i + size);
  rows.insert(rows.begin() + std::min(i, size), std::move(row));
}

py::object rows_equal(py::object self, py::object other) {
  Rows& rows = rows_or_raise(self);
  // NotImplemented lets Python try the other operand's comparison; only lists and PendingRows are
  // compared here, as lists of row dicts.
  if (!PyList_Check(other.ptr()) && rows_of(other) == nullptr) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  py::list mine = rows_item(self, py::slice(0, static_cast<Py_ssize_t>(rows.size()), 1));
  return py::bool_(nuvra::equal(mine, rows_of(other) ? py::object(py::list(other)) : other));
}

}  // namespace

// An exact str is copied by its UTF-8 size, so embedded zero characters stay; subclasses and other
// objects go through text_of.
void set_text(PendingRow& row, PendingRow::Cell cell, py::handle value) {
  if (!value || value.is_none()) return row.set_null(cell);
  if (PyUnicode_CheckExact(value.ptr())) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size)) {
      row.text[cell].assign(utf8, static_cast<size_t>(size));
      return;
    }
    // Lone surrogates (valid JSON carries them) are kept as U+FFFD.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    // The error must be cleared before text_of makes further Python calls.
    PyErr_Clear();
  }
  row.text[cell] = text_of(value);
}

// A float is stored as it is, NaN included. A missing value, or one coerce_float gives nothing
// for, makes the cell null and leaves `out` alone.
void set_float(PendingRow& row, PendingRow::Cell cell, double& out, py::handle value) {
  if (value && PyFloat_CheckExact(value.ptr())) {
    out = PyFloat_AS_DOUBLE(value.ptr());
    return;
  }
  auto d = value ? coerce_float(value) : std::nullopt;
  d ? void(out = *d) : row.set_null(cell);
}

uint32_t append_values(PendingRow& row, py::handle list) {
  // Held for the walk; its size read again at each value.
  py::object held = py::reinterpret_borrow<py::object>(list);
  const size_t before = row.values.size();
  row.values.reserve(before + static_cast<size_t>(PyList_GET_SIZE(held.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
    PyObject* item = PyList_GET_ITEM(held.ptr(), i);
    if (PyFloat_CheckExact(item)) {
      row.values.push_back(PyFloat_AS_DOUBLE(item));
      continue;
    }
    // Holds the item, which the list may drop while its conversion runs code.
    auto d = coerce_float(py::reinterpret_borrow<py::object>(item));
    // A value that cannot be converted takes a 0.0 in the buffer, so later indices still line up,
    // and its index goes into `missing`. With 3 values already there, a failed second item is
    // recorded as index 4.
    if (!d) row.missing.push_back(static_cast<uint32_t>(row.values.size()));
    row.values.push_back(d.value_or(0.0));
  }
  // Counts and `missing` indices are 32-bit, and the limit is on both vectors together. The throw
  // ends row_of_dict, so a row with narrowed indices is never returned.
  if (row.values.size() > std::numeric_limits<uint32_t>::max())
    nuvra::raise(PyExc_OverflowError, "a step's vectors hold more than 2**32 - 1 values");
  return static_cast<uint32_t>(row.values.size() - before);
}

PendingRow row_of_dict(py::handle given) {
  if (!PyDict_Check(given.ptr())) nuvra::type_error("a pending row must be dict, not " + nuvra::type_name(given));
  // Held: converting a value may run code that drops the dict.
  py::object dict = py::reinterpret_borrow<py::object>(given);
  const auto v = row_values(dict.ptr());
  using C = PendingRow;
  PendingRow row;
  set_text(row, C::kRunId, v[kRunId]);
  set_text(row, C::kSimId, v[kSimId]);
  set_text(row, C::kEpisodeId, v[kEpisodeId]);
  if (!v[kStepNumber] || v[kStepNumber].is_none()) row.set_null(C::kStep);
  else row.step = nuvra::int_argument<int64_t>(v[kStepNumber], "step_number");
  set_float(row, C::kTimestamp, row.timestamp, v[kTimestamp]);
  set_text(row, C::kSkillName, v[kSkillName]);
  set_text(row, C::kScenario, v[kScenario]);
  set_float(row, C::kReward, row.reward, v[kReward]);
  set_flag(row, C::kTerminated, row.terminated, v[kTerminated]);
  set_flag(row, C::kTruncated, row.truncated, v[kTruncated]);
  // Observations must go in first: obs_count is the only boundary kept, and whatever follows it is
  // read as the action vector.
  row.obs_count = vector_of(row, v[kObsVec], "_obs_vec", "obs");
  vector_of(row, v[kActionVec], "_action_vec", "action");
  // The maps are held by reference, not copied, and are encoded only in build_columns, so a change
  // made to one before then reaches the file.
  row.sim_data = v[kSimData];
  row.skill_data = v[kSkillData];
  return row;
}

// Builds a new dict on each read, so changing its entries does not change the row; storing it back
// does. It uses the same key objects in the same order as row_values expects, so a dict stored
// back takes the quick way.
py::dict dict_of_row(const PendingRow& row) {
  using C = PendingRow;
  auto out = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(kRowKeys));
  if (!out) throw py::error_already_set();
  const auto& names = row_keys();
  auto put = [&](size_t key, py::object value) {
    if (PyDict_SetItem(out.ptr(), names[key], value.ptr()) != 0) throw py::error_already_set();
  };
  auto number = [&](C::Cell cell, double v) { return row.is_null(cell) ? py::object(py::none()) : py::object(py::float_(v)); };
  auto flag = [&](C::Cell cell, bool v) { return row.is_null(cell) ? py::object(py::none()) : py::object(py::bool_(v)); };
  put(kRunId, text_cell(row, C::kRunId));
  put(kSimId, text_cell(row, C::kSimId));
  put(kEpisodeId, text_cell(row, C::kEpisodeId));
  put(kStepNumber, row.is_null(C::kStep) ? py::object(py::none()) : py::object(py::int_(row.step)));
  put(kTimestamp, number(C::kTimestamp, row.timestamp));
  put(kSkillName, text_cell(row, C::kSkillName));
  put(kScenario, text_cell(row, C::kScenario));
  put(kReward, number(C::kReward, row.reward));
  put(kTerminated, flag(C::kTerminated, row.terminated));
  put(kTruncated, flag(C::kTruncated, row.truncated));
  put(kObsVec, values_list(row, 0, row.obs_count));
  put(kActionVec, values_list(row, row.obs_count, row.values.size()));
  // A map that was never given reads as None. Stored back, it is a held None and no longer a null
  // object, which build_columns encodes instead of writing a null cell.
  put(kSimData, held_or_none(row.sim_data));
  put(kSkillData, held_or_none(row.skill_data));
  return out;
}

Rows rows_given(py::handle rows) {
  // Copies the row pointers, not the rows, so both sequences share them; the methods here replace
  // whole rows and do not edit one in place.
  if (Rows* given = rows_of(rows)) return *given;
  Rows out;
  // A snapshot: converting a row may run code that changes the iterable.
  for (py::handle row : py::list(py::reinterpret_borrow<py::object>(rows))) out.push_back(shared_row(row_of_dict(row)));
  return out;
}

Rows* rows_of(py::handle rows) {
  // The type itself, not isinstance: an ABC's instance check runs Python code, once per step here.
  if (g_type == nullptr || !rows || !PyObject_TypeCheck(rows.ptr(), reinterpret_cast<PyTypeObject*>(g_type))) return nullptr;
  // Reads the instance dict directly, as an attribute lookup could run Python code.
  PyObject** dict = _PyObject_GetDictPtr(rows.ptr());
  PyObject* capsule = dict != nullptr && *dict != nullptr ? PyDict_GetItemWithError(*dict, keys().buffer.ptr()) : nullptr;
  if (capsule == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  if (!PyCapsule_IsValid(capsule, kCapsule)) return nullptr;
  return static_cast<Rows*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// Looks the attribute up on every call, since the `_pending_rows` setter replaces the object. The
// reference must not be kept across such a change.
Rows& pending(py::handle self) {
  py::object rows = self.attr(keys().pending);
  Rows* out = rows_of(rows);
  if (out == nullptr) nuvra::type_error("_pending must be PendingRows, not " + nuvra::type_name(rows));
  return *out;  // held by the historian, which the caller holds
}

py::object pending_rows(Rows rows) {
  // Calling the type runs rows_init, which makes the empty buffer that the next line fills;
  // add_pending must have set g_type by then.
  py::object out = py::reinterpret_borrow<py::object>(g_type)();
  rows_or_raise(out) = std::move(rows);
  return out;
}

void add_pending(py::module_& m, nuvra::Class& historian) {
  // The base class supplies append, extend, pop, iteration and the rest from the methods below.
  // Its iteration ends at the IndexError that position raises.
  nuvra::Class c(m, "PendingRows", {nuvra::import("collections.abc", "MutableSequence")});
  c.doc("A historian's step rows waiting for their part file, in arrival order; each reads as a dict of the "
        "row's 14 entries, and a dict stored in it is converted (and checked) at once.");
  c.init({"self", "rows: Iterable[Dict[str, Any]] = ()"}, rows_init)
      .method("__len__", {"self"}, [](py::object self) { return rows_or_raise(self).size(); })
      .method("__getitem__", {"self", "index"}, rows_item)
      .method("__setitem__", {"self", "index", "value"}, rows_set_item)
      .method("__delitem__", {"self", "index"}, rows_del_item)
      .method("insert", {"self", "index", "value: Dict[str, Any]"}, rows_insert)
      .method("clear", {"self"}, [](py::object self) {
        Rows dropped;
        dropped.swap(rows_or_raise(self));  // released once the sequence is empty
      })
      .method("__eq__", {"self", "other"}, rows_equal)
      .method("__repr__", {"self"}, [](py::object self) {
        return "PendingRows(" + std::to_string(rows_or_raise(self).size()) + " rows)";
      });
  // This reference is never given back. Until it is set, rows_of recognises no object as
  // PendingRows.
  g_type = c.build().release().ptr();
  // The setter converts first and then stores a new PendingRows, so a bad row leaves the old one
  // in place and the historian does not share the sequence object it was given.
  historian.property(
      "_pending_rows", [](py::object self) { return py::object(self.attr(keys().pending)); },
      [](py::object self, py::object value) { self.attr(keys().pending) = pending_rows(rows_given(value)); });
}

}  // namespace ledgerrelay
