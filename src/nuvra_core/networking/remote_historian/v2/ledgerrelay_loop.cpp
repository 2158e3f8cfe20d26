// The historian's own loop over the episode and training-results streams, and its shutdown.
// A step entry is acknowledged with the flush that puts its row in a closed part file; an entry
// without a row once it was handled; one that can never be recorded after its error line.
#include <algorithm>
#include <exception>
#include <tuple>
#include <vector>

#include "nuvra_core/networking/remote_historian/v2/ledgerrelay.h"
#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/consumer_names.h"
#include "runtime/stream_recovery.h"
#include "runtime/streams.h"

using namespace pybind11::literals;

namespace ledgerrelay {
namespace {

// Claimed one at a time: a claim counts a delivery of every entry it takes, and only the entry
// being handled when a historian died may be counted against it.
constexpr int kClaimBatch = 1;
constexpr size_t kTouchBatch = 1000;
// An idle read waits this long for entries: few round trips, and a stop is seen within it.
constexpr int kReadBlockMs = 200;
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
  bool lost = false;
  try {
    co_await client_of(self).attr("xack")(stream, self.attr("consumer_group"), raw_id);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = error_text(e);
    lost = nuvra::is_outage(e);
  }
  // Redis away or refusing writes: the entry is taken again later, and the read that follows
  // tells the outage once.
  if (!failure.empty()) log(lost ? kDebug : kError, "[EventHistorian] Error processing message %s: %s", raw_id, failure);
  co_return py::none();
}

// Rows whose steps never gave a width still have their fixed columns: a missing width is 0.
void settle_missing_widths(py::handle self) {
  if (self.attr("_obs_dim").is_none()) self.attr("_obs_dim") = 0;
  if (self.attr("_act_dim").is_none()) self.attr("_act_dim") = 0;
}

// An I/O failure may pass (a full disk): such an entry stays pending and is taken again at the
// next start. Any other failure never will, so its entry is acknowledged after the error line.
bool may_pass(const py::error_already_set& e) { return e.matches(PyExc_OSError); }

// While parts fail to write, a step tries again only after the pause the failure set, not at
// every step past the cap: the rows wait pending either way.
bool may_flush(py::handle self) {
  if (!nuvra::truth(self.attr("_write_failing"))) return true;
  const double now = nuvra::float_argument(nuvra::import("time", "monotonic")(), "monotonic");
  return now >= nuvra::float_argument(self.attr("_write_retry_at"), "_write_retry_at");
}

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
  py::object rows = self.attr(keys().pending);
  const size_t before = pending(self).size();
  if (failure.empty()) {
    try {
      static const nuvra::Name process("process_message");
      co_await self.attr(process)(message);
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
  if (py::object(self.attr(keys().pending)).is(rows) && pending(self).size() == before + 1) {
    static const nuvra::Name ids("_pending_ids"), append("append"), cap("max_pending_rows");
    py::object(self.attr(ids)).attr(append)(py::make_tuple(stream, raw_id));
    // The cap holds whether or not a step gave the widths yet (an inference-only run has no action).
    if (static_cast<long>(pending(self).size()) >= nuvra::int_argument<long>(self.attr(cap), "max_pending_rows") &&
        may_flush(self)) {
      settle_missing_widths(self);
      co_await self.attr("_drain_pending")();
    }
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

nuvra::StreamGroup group_of(py::handle self, py::object topic) {
  return {client_of(self), std::move(topic), self.attr("consumer_group"), self.attr("consumer_name"), logger().object()};
}

// The ids whose rows wait in memory, by stream.
py::dict held_ids(py::handle self) {
  py::dict by_stream;
  for (py::handle pair : self.attr("_pending_ids")) {
    py::object stream = pair[py::int_(0)];
    if (!by_stream.contains(stream)) by_stream[stream] = py::list();
    by_stream[stream].cast<py::list>().append(pair[py::int_(1)]);
  }
  return by_stream;
}

// Entries whose rows wait in memory stay pending for a long while (until the cap, a training
// result or the stop). Claiming them to this consumer again (JUSTID: no delivery counted) keeps
// them fresh, so no sweep, here or in another historian of the group, takes them for a dead one's.
// Only those idle for `min_idle_ms`: one another historian claimed meanwhile (its idle time reset)
// stays with it rather than coming back to be written twice.
nuvra::Task keep_held_fresh(py::object self, long min_idle_ms) {
  py::object client = client_of(self);
  for (auto item : held_ids(self)) {
    py::list ids = py::reinterpret_borrow<py::list>(item.second);
    for (size_t at = 0; at < py::len(ids); at += kTouchBatch) {
      py::list chunk = ids[py::slice(at, std::min(at + kTouchBatch, py::len(ids)), 1)];
      co_await client.attr("xclaim")(item.first, self.attr("consumer_group"), self.attr("consumer_name"), min_idle_ms,
                                     chunk, "justid"_a = true);
    }
  }
  co_return py::none();
}

// One page of a stream's sweep: entries other consumers (or this one, through a lost reply) left
// pending past the threshold, those whose rows wait in memory left out. True while the sweep goes on.
nuvra::Task sweep_page(py::object self, py::object topic, nuvra::ClaimSchedule& schedule) {
  py::tuple page = co_await nuvra::claim_stale(group_of(self, topic), py::str(schedule.cursor()), kClaimBatch,
                                               schedule.idle_ms());
  py::set waiting;
  for (py::handle pair : self.attr("_pending_ids")) waiting.add(pair[py::int_(1)]);
  py::list fresh;
  for (py::handle entry : page[0])
    if (!waiting.contains(entry[py::int_(0)])) fresh.append(entry);
  if (py::len(fresh) > 0) log(kDebug, "[EventHistorian] Taking %d pending message(s) of '%s'", py::len(fresh), topic);
  co_await handle_entries(self, topic, fresh);
  schedule.page_read(text_of(page[1]));
  co_return py::bool_(schedule.due());
}

// What a read needs across passes: the claim threshold, each stream's sweep and the backoff.
struct Reader {
  long idle_ms;
  long block_ms;  // well within the threshold, so held entries are kept fresh in time
  std::vector<py::object> streams;
  std::vector<nuvra::ClaimSchedule> sweeps;  // one per stream
  nuvra::ClaimSchedule touches;               // keep_held_fresh, every quarter threshold
  nuvra::ReadBackoff backoff;
};

// Takes over every stale entry of the group (an explicit call: its whole sweep at once).
nuvra::Task take_pending(py::object self) {
  const long idle_ms = nuvra::claim_idle_ms();
  for (py::object topic : topics(self)) {
    nuvra::ClaimSchedule schedule(idle_ms);
    while (nuvra::truth(co_await sweep_page(self, topic, schedule))) {
    }
  }
  co_return py::none();
}

nuvra::Task read_cycle(py::object self, Reader& reader) {
  if (reader.touches.due()) {
    co_await keep_held_fresh(self, reader.idle_ms / 4);
    reader.touches.page_read("0-0");
  }
  bool sweeping = false;
  for (size_t i = 0; i < reader.streams.size(); ++i)
    if (reader.sweeps[i].due()) sweeping |= nuvra::truth(co_await sweep_page(self, reader.streams[i], reader.sweeps[i]));
  py::dict streams;
  for (const py::object& topic : reader.streams) streams[topic] = ">";
  // A sweep under way goes on at once; otherwise the read waits for entries (the stop is seen
  // within one wait).
  py::object block = sweeping ? py::object(py::none()) : py::object(py::int_(reader.block_ms));
  py::object reply = co_await client_of(self).attr("xreadgroup")(self.attr("consumer_group"), self.attr("consumer_name"),
                                                                 streams, "count"_a = 10, "block"_a = block);
  reader.backoff.succeeded();
  for (py::handle pair : nuvra::stream_pairs(reply))
    co_await handle_entries(self, py::reinterpret_borrow<py::object>(pair[py::int_(0)]),
                            py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
  co_return py::none();
}

// Redis lost a stream or group (a restart without persistence, FLUSHALL, a deleted stream): each
// one gone is made again, from "0", so what was written since is recorded.
nuvra::Task restore_groups(py::object self, const Reader& reader) {
  for (const py::object& topic : reader.streams) {
    bool gone = false;
    try {
      co_await client_of(self).attr("xpending")(topic, self.attr("consumer_group"));
    } catch (py::error_already_set& e) {
      if (!nuvra::is_nogroup(e)) throw;
      gone = true;
    }
    if (gone) co_await nuvra::recreate_group(group_of(self, topic));
  }
  co_return py::none();
}

// One pass, with its failure handled: the pause before the next pass.
nuvra::Task guarded_cycle(py::object self, Reader& reader) {
  std::string failure;
  bool lost_group = false;
  try {
    co_await read_cycle(self, reader);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    lost_group = nuvra::is_nogroup(e);
    failure = error_text(e);
    if (failure.empty()) failure = " ";
  }
  if (failure.empty()) co_return py::float_(0.0);
  // A reply lost with the connection leaves entries delivered but never seen.
  for (auto& sweep : reader.sweeps) sweep.restart();
  if (lost_group) {
    try {
      co_await restore_groups(self, reader);
      co_return py::float_(0.0);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      failure = error_text(e);
    }
  }
  co_return py::float_(reader.backoff.failed(failure));
}

nuvra::Task start(py::object self) {
  // Entries read before init would be skipped, so init runs first when the runner did not.
  if (!nuvra::truth(self.attr("_is_initialized"))) co_await self.attr("init")();
  const long idle_ms = nuvra::claim_idle_ms();
  nuvra::renew_consumer_name(self);
  co_await self.attr("connect")();
  co_await self.attr("_create_consumer_group_for_topic")(self.attr("input_topic"));
  py::object results = self.attr("training_results_topic");
  if (!results.is_none() && truthy(results))
    co_await self.attr("_create_consumer_group_for_topic")(results, "start_id"_a = "$");
  self.attr("_is_running") = true;
  log(kDebug, "[EventHistorian] Started event processing for consumer '%s'", self.attr("consumer_name"));
  std::exception_ptr escaped;
  try {
    Reader reader{idle_ms, std::max(1L, std::min<long>(kReadBlockMs, idle_ms / 4)), topics(self), {},
                  nuvra::ClaimSchedule(idle_ms / 2),
                  nuvra::ReadBackoff(logger().object(), "the historian's streams")};
    for (size_t i = 0; i < reader.streams.size(); ++i) reader.sweeps.emplace_back(idle_ms);
    self.attr("_start_cleanup_thread")();
    while (nuvra::truth(self.attr("_is_running"))) {
      const double pause = nuvra::float_argument(co_await guarded_cycle(self, reader), "pause");
      // Rows a failed write left pending are tried again once its pause is over, steps or not.
      if (nuvra::truth(self.attr("_write_failing")) && may_flush(self) && !pending(self).empty())
        co_await self.attr("_drain_pending")();
      if (pause > 0) co_await nuvra::import("asyncio", "sleep")(pause);
    }
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  self.attr("_is_running") = false;
  if (!escaped) {
    co_await self.attr("disconnect")();
    co_return py::none();
  }
  // The loop's own error (a cancellation, an interrupt) is the one that leaves, not the disconnect's.
  try {
    co_await self.attr("disconnect")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log(kError, "[EventHistorian] Disconnect after the loop ended failed: %s", error_text(e));
  }
  std::rethrow_exception(escaped);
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
  if (!pending(self).empty()) settle_missing_widths(self);
  co_await self.attr("_drain_pending")();
  warn_unwritten(self);
  for (auto [name, file] : {std::pair{"_writer", "_writer_file"}, {"_cycle_writer", "_cycle_writer_file"}}) {
    py::object writer = self.attr(name);
    if (!writer.is_none()) {
      writer.attr("close")();
      finish_part(self, file);
    }
    self.attr(name) = py::none();
  }
  // Under the folders' locks, which this historian holds until the merges are done.
  co_await in_executor(self, compaction_at_stop(self, "_parts_dir", "_output_file", "_adopted_parts"));
  co_await in_executor(self, compaction_at_stop(self, "_cycle_parts_dir", "_cycle_output_file", "_cycle_adopted_parts"));
  // What did not merge stays on disk, free for the next historian on this output to take.
  release_part_locks(self);
  stop_worker(self);
  co_await await_callbacks(self);
  // No idle consumer is left behind; entries whose rows were not stored stay pending with it.
  if (!self.attr("redis_client").is_none())
    for (py::object topic : topics(self)) co_await nuvra::leave_group(group_of(self, topic));
  co_await bound("EventBase").attr("disconnect")(self);
  co_return py::none();
}

// Entries a dead run kept on Redis into that run's file: its parts folder takes them as one more
// part (numbered after every part it held), and is let go of for the merge that finishes it.
nuvra::Task finish_into(py::object self, py::object final_file, py::object stream, py::object entries) {
  const std::string file = nuvra::name_text(final_file, "final_file");
  self.attr("_output_file") = final_file;
  self.attr("_parts_dir") = py::str(file + ".parts");
  self.attr("_cycle_parts_dir") = py::none();
  self.attr("_is_initialized") = true;
  std::exception_ptr failed;
  try {
    if (!lock_parts_dir(self, file + ".parts", true))
      nuvra::runtime_error("the parts folder " + file + ".parts is held by another historian");
    reopen_finished(file);
    self.attr("_part_index") = next_part_index(file + ".parts");
    co_await handle_entries(self, stream, entries);
    if (!pending(self).empty()) settle_missing_widths(self);
    co_await self.attr("_drain_pending")();
    if (!pending(self).empty())
      nuvra::runtime_error(std::to_string(pending(self).size()) + " kept row(s) could not be written to " + file +
                           ".parts (see the error above)");
    // A compaction the flush queued ends before the folder is let go of for the merge.
    py::object queued = self.attr("_compaction");
    if (!queued.is_none()) co_await nuvra::import("asyncio", "wrap_future")(queued);
  } catch (...) {
    nuvra::park_if_thread_exit();
    failed = std::current_exception();
  }
  release_part_locks(self);
  stop_worker(self);
  if (failed) std::rethrow_exception(failed);
  co_return py::none();
}

}  // namespace

void add_loop(nuvra::Class& c) {
  c.method("disconnect", {"self"}, disconnect)
      .method("_create_consumer_group_for_topic", {"self", "topic: str", "start_id: str = '0'"}, create_group)
      .method("start", {"self"}, start)
      .method("_take_pending", {"self"}, take_pending)
      .method("_finish_into", {"self", "final_file: str", "stream: str", "entries: List[Tuple[Any, Dict[Any, Any]]]"},
              finish_into);
}

}  // namespace ledgerrelay
