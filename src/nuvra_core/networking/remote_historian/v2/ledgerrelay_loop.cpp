// The historian's own loop over the episode and training-results streams, and its shutdown.
// A step entry is acknowledged with the flush that puts its row in a closed part file; an entry
// without a row once it was handled; one that can never be recorded after its error line.
#include <exception>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/argcheck.h"
#include "runtime/streams.h"

using namespace pybind11::literals;

namespace ledgerrelay {
namespace {

constexpr int kClaimBatch = 100;
constexpr double kCallbackWait = 5.0;  // the callback's own time-out

py::object client_of(py::handle self) {
  py::object client = self.attr("redis_client");
  if (client.is_none()) nuvra::runtime_error("Not connected to Redis");
  return client;
}

std::vector<py::object> topics(py::handle self) {
  std::vector<py::object> out{self.attr("input_topic")};
  py::object second = self.attr("training_results_topic");
  if (!second.is_none() && truthy(second) && !second.equal(out[0])) out.push_back(second);
  return out;
}

nuvra::Task create_group(py::object self, py::object topic, py::object start_id) {
  nuvra::require_instance(topic, &PyUnicode_Type, "topic");
  nuvra::require_instance(start_id, &PyUnicode_Type, "start_id");
  py::object client = client_of(self);
  py::object group = self.attr("consumer_group");
  bool exists = false;
  try {
    co_await client.attr("xgroup_create")(topic, group, "id"_a = start_id, "mkstream"_a = true);
  } catch (py::error_already_set& e) {
    if (!nuvra::is_busygroup(e)) throw;
    exists = true;
  }
  if (exists) log(kDebug, "[EventHistorian] Consumer group '%s' already exists for topic '%s'", group, topic);
  else log(kDebug, "[EventHistorian] Created consumer group '%s' for topic '%s'", group, topic);
  co_return py::none();
}

nuvra::Task ack_one(py::object self, py::object stream, py::object raw_id) {
  std::string failure;
  try {
    co_await client_of(self).attr("xack")(stream, self.attr("consumer_group"), raw_id);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = error_text(e);
  }
  if (!failure.empty()) log(kError, "[EventHistorian] Error processing message %s: %s", raw_id, failure);
  co_return py::none();
}

// An I/O failure may pass (a full disk): such an entry stays pending and is taken again at the
// next start. Any other failure never will, so its entry is acknowledged after the error line.
bool may_pass(const py::error_already_set& e) { return e.matches(PyExc_OSError); }

nuvra::Task handle_entry(py::object self, py::object stream, py::object raw_id, py::object fields) {
  py::object message;
  std::string failure;
  bool retry = false;
  try {
    // A pending entry trimmed from the stream comes back without fields: nothing to record.
    if (fields.is_none() || py::len(fields) == 0) nuvra::value_error("the entry no longer holds any field");
    nuvra::EntryFields f = nuvra::parse_entry_fields(fields);
    message = bound("EventMessage")(nuvra::decode_text(raw_id), f.timestamp, f.data, f.correlation_id, f.unique_id);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = error_text(e);
  }
  py::object rows = self.attr("_pending_rows");
  const size_t before = py::len(rows);
  if (failure.empty()) {
    try {
      co_await self.attr("process_message")(message);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      failure = error_text(e);
      if (failure.empty()) failure = " ";
      retry = may_pass(e);
    }
  }
  if (!failure.empty()) {
    log(kError, "[EventHistorian] Error processing message %s: %s", raw_id, failure);
    if (!retry) co_await ack_one(self, stream, raw_id);
    co_return py::none();
  }
  // A step adds exactly one row to the same list; anything else holds no row.
  if (py::object(self.attr("_pending_rows")).is(rows) && py::len(rows) == before + 1) {
    self.attr("_pending_ids").attr("append")(py::make_tuple(stream, raw_id));
    if (static_cast<long>(py::len(rows)) >= self.attr("max_pending_rows").cast<long>())
      co_await self.attr("_drain_pending")();
  } else {
    co_await ack_one(self, stream, raw_id);
  }
  co_return py::none();
}

nuvra::Task handle_entries(py::object self, py::object stream, py::object entries) {
  if (entries.is_none()) co_return py::none();
  for (py::handle entry : entries) {
    py::tuple pair(py::reinterpret_borrow<py::object>(entry));
    co_await handle_entry(self, stream, pair[0], pair[1]);
  }
  co_return py::none();
}

// Takes over every entry the group holds pending on both streams (a restarted historian has a
// new consumer name; one historian serves a group), skipping those whose rows wait in memory.
nuvra::Task take_pending(py::object self) {
  py::object client = client_of(self);
  py::set waiting;
  for (py::handle pair : self.attr("_pending_ids")) waiting.add(pair[py::int_(1)]);
  for (py::object topic : topics(self)) {
    py::object cursor = py::str("0-0");
    while (true) {
      py::object claimed = co_await client.attr("xautoclaim")(topic, self.attr("consumer_group"),
                                                              self.attr("consumer_name"), 0, "start_id"_a = cursor,
                                                              "count"_a = kClaimBatch);
      cursor = claimed[py::int_(0)];
      py::list fresh;
      for (py::handle entry : claimed[py::int_(1)])
        if (!waiting.contains(entry[py::int_(0)])) fresh.append(entry);
      if (py::len(fresh) > 0) log(kDebug, "[EventHistorian] Taking %d pending message(s) of '%s'", py::len(fresh), topic);
      co_await handle_entries(self, topic, fresh);
      if (text_of(nuvra::decode_text(cursor)) == "0-0") break;
    }
  }
  co_return py::none();
}

nuvra::Task read_cycle(py::object self, bool recover) {
  if (recover) co_await take_pending(self);
  py::dict streams;
  for (py::object topic : topics(self)) streams[topic] = ">";
  py::object reply = co_await client_of(self).attr("xreadgroup")(self.attr("consumer_group"), self.attr("consumer_name"),
                                                                 streams, "count"_a = 10, "block"_a = 1);
  for (py::handle pair : nuvra::stream_pairs(reply))
    co_await handle_entries(self, py::reinterpret_borrow<py::object>(pair[py::int_(0)]),
                            py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
  co_return py::none();
}

nuvra::Task start(py::object self) {
  // Entries read before init would be skipped, so init runs first when the runner did not.
  if (!self.attr("_is_initialized").cast<bool>()) co_await self.attr("init")();
  co_await self.attr("connect")();
  co_await self.attr("_create_consumer_group_for_topic")(self.attr("input_topic"));
  py::object results = self.attr("training_results_topic");
  if (!results.is_none() && truthy(results))
    co_await self.attr("_create_consumer_group_for_topic")(results, "start_id"_a = "$");
  self.attr("_is_running") = true;
  log(kDebug, "[EventHistorian] Started event processing for consumer '%s'", self.attr("consumer_name"));
  std::exception_ptr escaped;
  try {
    self.attr("_start_cleanup_thread")();
    bool recover = true;
    while (self.attr("_is_running").cast<bool>()) {
      std::string failure;
      try {
        co_await read_cycle(self, recover);
        recover = false;
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        failure = error_text(e);
        if (failure.empty()) failure = " ";
      }
      if (!failure.empty()) {
        log(kError, "[EventHistorian] Error reading messages: %s", failure);
        // A reply lost with the connection leaves entries delivered but never seen.
        recover = true;
        co_await nuvra::import("asyncio", "sleep")(0.1);
      }
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  self.attr("_is_running") = false;
  co_await self.attr("disconnect")();
  if (escaped) std::rethrow_exception(escaped);
  co_return py::none();
}

nuvra::Task await_callbacks(py::object self) {
  py::list tasks(self.attr("_callback_tasks"));
  if (py::len(tasks) == 0) co_return py::none();
  py::tuple outcome = co_await nuvra::import("asyncio", "wait")(tasks, "timeout"_a = kCallbackWait);
  for (py::handle task : outcome[1]) task.attr("cancel")();
  co_return py::none();
}

nuvra::Task disconnect(py::object self) {
  self.attr("_is_running") = false;
  // Rows whose steps never gave a width still have their fixed columns: a missing width is 0.
  if (py::len(self.attr("_pending_rows")) > 0) {
    if (self.attr("_obs_dim").is_none()) self.attr("_obs_dim") = 0;
    if (self.attr("_act_dim").is_none()) self.attr("_act_dim") = 0;
  }
  co_await self.attr("_drain_pending")();
  for (const char* name : {"_writer", "_cycle_writer"}) {
    py::object writer = self.attr(name);
    if (!writer.is_none()) writer.attr("close")();
    self.attr(name) = py::none();
  }
  co_await in_executor(self.attr("_compact_parts"), self.attr("_parts_dir"), self.attr("_output_file"));
  co_await in_executor(self.attr("_compact_parts"), self.attr("_cycle_parts_dir"), self.attr("_cycle_output_file"));
  co_await await_callbacks(self);
  co_await bound("EventBase").attr("disconnect")(self);
  co_return py::none();
}

}  // namespace

void add_loop(nuvra::Class& c) {
  c.method("disconnect", {"self"}, disconnect)
      .method("_create_consumer_group_for_topic", {"self", "topic: str", "start_id: str = '0'"}, create_group)
      .method("start", {"self"}, start)
      .method("_take_pending", {"self"}, take_pending);
}

}  // namespace ledgerrelay
