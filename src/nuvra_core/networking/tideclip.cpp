// nuvra_core.networking.tideclip: evicts the stream entries that every consumer group has been
// handed. Delivery is at least once, so a group's oldest pending entry is still needed: the
// threshold is bounded by it as well as by the group's last-delivered id.
#include <optional>
#include <utility>

#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/stdlog.h"
#include "runtime/streams.h"

using namespace pybind11::literals;

namespace {

using StreamId = std::pair<py::object, py::object>;  // (milliseconds, sequence) as Python ints

// Finds how far a Redis stream can be trimmed without taking entries a consumer group still needs,
// then trims it. For one stream, the group records are read, their ids compared as number pairs,
// and the smallest one goes as text to XTRIM as its MINID. A result of None means "do not trim"
// and becomes a count of 0. The entry point for several streams runs that path once per distinct
// name, one after another, and keeps no state between calls.
const nuvra::StdLogger& logger() {
  static const nuvra::StdLogger l("nuvra_core.networking.tideclip");
  return l;
}

template <class... A>
void debug(const char* format, A&&... args) {
  logger().log(nuvra::StdLogger::kDebug, format, std::forward<A>(args)...);
}

py::str decode(py::object value) { return nuvra::decode_text(value); }

// Ids become pairs of Python ints because text sorts them wrongly: "10-0" comes before "9-1" as
// text, while (9, 1) is less than (10, 0). Python ints also cannot overflow. A part that is not a
// number raises ValueError from int.
py::tuple parse_stream_id(py::object raw) {
  nuvra::require_type(raw, &PyUnicode_Type, "raw");
  py::tuple parts = raw.attr("partition")("-");
  py::object builtin_int = nuvra::import("builtins", "int");
  py::object ms = builtin_int(parts[0]);
  py::object seq = py::len(parts[2]) > 0 ? builtin_int(parts[2]) : py::int_(0);
  return py::make_tuple(ms, seq);
}

// A field of a group record, under its text key or its byte-string key.
py::object record_field(py::handle record, const char* key) {
  // Lists and tuples pass PyMapping_Check because they support subscripts, so they are ruled out
  // by name; they have no get method.
  if (!PyMapping_Check(record.ptr()) || PyList_Check(record.ptr()) || PyTuple_Check(record.ptr()))
    nuvra::type_error("group record must be a mapping, not " + nuvra::type_name(record));
  py::object get = record.attr("get");
  py::object v = get(key);
  // Only None leads to the second lookup, so a stored 0, such as a pending count, is returned as
  // it is.
  if (v.is_none()) v = get(py::bytes(key));
  return v;
}

nuvra::Task min_last_delivered_id(py::object client, py::object topic) {
  nuvra::require_type(topic, &PyUnicode_Type, "topic");
  // Called for its check alone; the returned text is not used.
  nuvra::name_text(topic, "topic");  // the stream's key
  py::object groups;
  std::string failure;
  try {
    groups = co_await client.attr("xinfo_groups")(topic);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::str_text(e.value());
    // An empty failure text means success below, so an error without a message is marked with a
    // space.
    if (failure.empty()) failure = " ";
  }
  if (!failure.empty()) {
    debug("trim: cannot read groups for '%s': %s", topic, failure);
    co_return py::none();
  }
  if (groups.is_none() || py::len(groups) == 0) co_return py::none();
  py::object zero = py::make_tuple(0, 0);
  py::object best, best_text;
  // Keeps the smallest pair together with its text, since the comparison needs numbers and XTRIM
  // needs the id as text. On a tie the earlier text stays.
  auto consider = [&](py::object pair, py::object text) {
    if (!best || pair < best) {
      best = pair;
      best_text = text;
    }
  };
  for (py::handle record : groups) {
    py::object raw = record_field(record, "last-delivered-id");
    if (raw.is_none()) co_return py::none();
    py::str text = decode(raw);
    py::tuple pair = parse_stream_id(text);
    // A group at 0-0 has been handed nothing, so it still needs the whole stream. With groups at
    // 12-5 and 0-0 the result is None, not 12-5.
    if (pair.equal(zero)) co_return py::none();
    consider(pair, text);
    // Delivered but not yet acknowledged entries will be handled again: keep them.
    py::object pending = record_field(record, "pending");
    // With a last-delivered id of 20-0 and an oldest pending entry 15-3, the threshold falls to
    // 15-3. MINID evicts only ids below the threshold, so 15-3 itself stays.
    if (!pending.is_none() && py::int_(pending) > py::int_(0)) {
      py::object name = record_field(record, "name");
      py::object summary = co_await client.attr("xpending")(topic, name);
      // The minimum can be None when the pending entries were acknowledged between the two
      // requests; the group's last-delivered id is then its only bound.
      py::object oldest = PyDict_Check(summary.ptr()) ? summary.attr("get")("min") : py::none();
      if (!oldest.is_none()) {
        py::str oldest_text = decode(oldest);
        consider(parse_stream_id(oldest_text), oldest_text);
      }
    }
  }
  co_return best_text;
}

nuvra::Task trim_consumed_entries(py::object client, py::object topic, py::object limit) {
  nuvra::require_type(topic, &PyUnicode_Type, "topic");
  nuvra::require_type(limit, &PyLong_Type, "limit");
  py::object threshold = co_await min_last_delivered_id(client, topic);
  if (threshold.is_none()) co_return 0;
  py::object evicted;
  std::string failure;
  try {
    // Redis accepts LIMIT only with approximate trimming, so these two options belong together.
    // Approximate trimming removes whole internal nodes, so some entries below the threshold may
    // remain for a later call.
    evicted = co_await client.attr("xtrim")(topic, "minid"_a = threshold, "approximate"_a = true, "limit"_a = limit);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::str_text(e.value());
    if (failure.empty()) failure = " ";
  }
  if (!failure.empty()) {
    debug("trim: XTRIM failed for '%s': %s", topic, failure);
    co_return 0;
  }
  const long long count = evicted.is_none() ? 0 : nuvra::int_argument<long long>(py::int_(evicted), "evicted");
  if (count != 0) debug("trim: evicted %d consumed entries from '%s'", count, topic);
  co_return count;
}

nuvra::Task trim_topics(py::object client, py::object topics, py::object limit) {
  nuvra::require_list(topics, "topics");
  nuvra::require_type(limit, &PyLong_Type, "limit");
  py::dict result;
  // Passing through dict.fromkeys drops duplicates and keeps the first order: ["a", "b", "a"] is
  // trimmed as a, then b. The list is a copy, so a caller changing topics during an await does not
  // disturb the loop.
  py::list names(py::dict(nuvra::import("builtins", "dict").attr("fromkeys")(topics)).attr("keys")());
  for (py::handle name : names) {
    py::object count = co_await trim_consumed_entries(client, py::reinterpret_borrow<py::object>(name), limit);
    // A stream whose XTRIM failed also counts 0, so it is absent from the result just like one
    // with nothing to evict.
    if (nuvra::truth(count)) result[name] = count;
  }
  co_return result;
}

}  // namespace

NUVRA_MODULE(tideclip, m) {
  m.doc() = "Trimming of stream entries that every consumer group has been handed and acknowledged.";
  m.attr("logger") = logger().object();
  m.attr("_ZERO_ID") = py::make_tuple(0, 0);
  nuvra::def(m, "_decode", {"value"}, [](py::object v) { return decode(v); },
             "Bytes as UTF-8 text, text unchanged, anything else as its string form.");
  nuvra::def(m, "_parse_stream_id", {"raw: str"}, parse_stream_id,
             "'12-5' as (12, 5); a missing sequence is 0.");
  nuvra::def(m, "min_last_delivered_id", {"redis_client", "topic: str"}, min_last_delivered_id,
             "The id below which every group of the stream is done with its entries, or None when the stream "
             "must not be trimmed (no groups, a group that delivered nothing, groups that cannot be read).");
  nuvra::def(m, "trim_consumed_entries", {"redis_client", "topic: str", "limit: int = 10000"}, trim_consumed_entries,
             "Evicts (approximately, at most limit per call) the entries every group is done with; returns the count.");
  nuvra::def(m, "trim_topics", {"redis_client", "topics: List[str]", "limit: int = 10000"}, trim_topics,
             "Trims each named stream once; returns the non-zero counts by stream name.");
}
