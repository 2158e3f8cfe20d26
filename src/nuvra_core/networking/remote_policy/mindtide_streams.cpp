// The stream primitives of the policy server: reading one stream through one group (new entries,
// or those left pending), and acknowledging one entry. An entry that can never be parsed is
// acknowledged after its error line, so it does not stay pending for good.
#include "nuvra_core/networking/remote_policy/mindtide.h"
#include "runtime/argcheck.h"
#include "runtime/redis_replies.h"
#include "runtime/stream_ids.h"
#include "runtime/stream_recovery.h"
#include "runtime/streams.h"
#include "runtime/text.h"
#include "runtime/urls.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace pybind11::literals;

namespace mindtide {

namespace {

py::object client_of(py::handle self) {
  py::object client = self.attr("redis_client");
  if (client.is_none()) nuvra::runtime_error("Not connected to Redis");
  return client;
}

std::string id_text(py::handle raw_id) {
  return PyBytes_Check(raw_id.ptr()) ? std::string(PyBytes_AS_STRING(raw_id.ptr()), PyBytes_GET_SIZE(raw_id.ptr()))
                                     : nuvra::str_text(raw_id);
}

// One per server, over both streams: one error line when Redis is lost, one info line when it is back.
nuvra::ReadBackoff& backoff_of(py::handle self) {
  py::object held = nuvra::attr_or(self, "_read_backoff", py::none());
  if (held.is_none()) {
    auto* backoff = new nuvra::ReadBackoff(log().object(), "messages of remote policy " + nuvra::str_text(self.attr("policy_id")));
    held = py::capsule(backoff, [](void* p) { delete static_cast<nuvra::ReadBackoff*>(p); });
    self.attr("_read_backoff") = held;
  }
  return *static_cast<nuvra::ReadBackoff*>(py::capsule(held).get_pointer());
}

nuvra::StreamGroup group_of(py::handle self, py::handle topic, py::handle group) {
  return {client_of(self), py::reinterpret_borrow<py::object>(topic), py::reinterpret_borrow<py::object>(group),
          self.attr("consumer_name"), log().object()};
}

long claim_idle_ms_of(py::handle self) {
  py::object held = nuvra::attr_or(self, "_claim_idle_ms", py::none());
  return held.is_none() ? policy_claim_idle_ms() : nuvra::int_argument<long>(held, "_claim_idle_ms");
}

void read_failed(py::handle self, py::handle topic, py::handle group, const std::string& text) {
  backoff_of(self).failed(text);
  self.attr("_read_failed") = true;
  // A reply lost with the connection may hold entries now delivered but never seen.
  recover(self, topic, group);
}

// A failed read: Redis lost the stream or its group (made again at once, and what was written
// since is served), or Redis is away (the backoff).
nuvra::Task read_failure(py::object self, py::object topic, py::object group, bool lost_group, std::string text) {
  if (lost_group) {
    try {
      co_await nuvra::recreate_group(group_of(self, topic, group));
      co_return py::none();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      text = error_text(self, e);
    }
  }
  read_failed(self, topic, group, text);
  co_return py::none();
}

}  // namespace

nuvra::Task write_or_wait(py::object self, const char* what, py::object write) {
  std::string refusal;
  try {
    co_await write();
    co_return py::bool_(true);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    if (!nuvra::is_write_refused(e)) throw;
    refusal = nuvra::echo_text(nuvra::redacted_text(nuvra::redis_reply(e.value())));
  }
  // Named: temporaries in a co_await expression are destroyed twice by some compilers.
  nuvra::ReadBackoff backoff(log().object(), std::string(what) + " of remote policy " + nuvra::str_text(self.attr("policy_id")),
                             0, nuvra::ReadBackoff::kWrites);
  py::str text(refusal.empty() ? std::string(" ") : refusal);
  py::object running = nuvra::running_flag(self);
  py::object done = co_await nuvra::retry_refused_write(write, backoff, text, running);
  co_return done;
}

long policy_claim_idle_ms() {
  const char* set = std::getenv(nuvra::kClaimIdleSetting);
  return set == nullptr || *set == '\0' ? kPolicyClaimIdleMs : nuvra::claim_idle_ms();
}

namespace {

// Most entries a server holds at once: its batch and the one read ahead, with room to spare.
constexpr long kMostHeld = 1000;

// This server's entries pending longer than a quarter of the threshold, claimed to it again
// (JUSTID: no delivery counted), so that no sweep of another replica takes them while it lives.
// The claim asks the same idle time as the listing: an entry another replica claimed in between
// has its idle time reset and stays there, rather than being answered twice.
nuvra::Task touch_held(py::object self) {
  py::object client = client_of(self);
  py::object topic = self.attr("compute_action_topic"), group = self.attr("consumer_group");
  py::object me = self.attr("consumer_name");
  const long idle_ms = claim_idle_ms_of(self) / 4;
  py::list held = co_await client.attr("xpending_range")(topic, group, "-", "+", kMostHeld, "consumername"_a = me,
                                                          "idle"_a = idle_ms);
  py::list ids;
  for (py::handle entry : held) ids.append(entry["message_id"]);
  if (py::len(ids) > 0) co_await client.attr("xclaim")(topic, group, me, idle_ms, ids, "justid"_a = true);
  co_return py::none();
}

nuvra::Task keep_held_fresh(py::object self) {
  const double every = static_cast<double>(claim_idle_ms_of(self)) / 4000.0;
  for (;;) {
    co_await asyncio_sleep(every);
    // A model being loaded holds up the serving: what this server holds meanwhile is for a
    // replica that serves to take.
    if (nuvra::truth(nuvra::attr_or(self, "_loading", py::bool_(false)))) continue;
    std::string failure;
    try {
      co_await touch_held(self);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);  // Redis away: the serving loop says so, and this tries again
      failure = error_text(self, e);
    }
    if (!failure.empty()) log().debug("Pending requests of remote policy not kept fresh: " + failure);
  }
  co_return py::none();
}

}  // namespace

void start_keeping_fresh(py::handle self) {
  self.attr("_keeper") = nuvra::import("asyncio", "ensure_future")(self.attr("_keep_held_fresh")());
}

nuvra::Task stop_keeping_fresh(py::object self) {
  py::object keeper = nuvra::attr_or(self, "_keeper", py::none());
  if (keeper.is_none()) co_return py::none();
  self.attr("_keeper") = py::none();
  keeper.attr("cancel")();
  co_await nuvra::import("asyncio", "gather")(keeper, "return_exceptions"_a = true);
  co_return py::none();
}

void recover(py::handle self, py::handle topic, py::handle group) {
  py::dict recovery = self.attr("_pending_recovery");
  py::tuple key = py::make_tuple(topic, group);
  if (!recovery.contains(key)) recovery[key] = "0-0";
}

void parse_entries(py::handle entries, py::list& records, Unreadable& bad) {
  if (entries.is_none()) return;
  py::object message_class = nuvra::import("nuvra_core.networking.tidecore", "EventMessage");
  for (py::handle entry : entries) {
    py::object raw_id = entry[py::int_(0)];
    py::object fields;
    try {
      fields = entry[py::int_(1)];
      // A pending entry trimmed from the stream comes back without fields: nothing to serve.
      if (fields.is_none() || py::len(fields) == 0) nuvra::value_error("the entry no longer holds any field");
      nuvra::EntryFields f = nuvra::parse_entry_fields(fields);
      records.append(message_class("message_id"_a = nuvra::decode_text(raw_id), "timestamp"_a = f.timestamp,
                                   "data"_a = f.data, "correlation_id"_a = f.correlation_id,
                                   "unique_id"_a = f.unique_id));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      const std::string reason = echoed_failure(e);
      log().error("Error parsing message " + id_text(raw_id) + ": " + reason);
      bad.ids.append(raw_id);
      // Its caller waits for an answer: it gets one where the entry says whom it is for.
      py::object correlation_id = fields ? nuvra::readable_entry_id(fields, "correlation_id") : py::none();
      if (!correlation_id.is_none())
        bad.answers.append(py::make_tuple(raw_id, nuvra::decode_text(raw_id), correlation_id, reason));
    }
  }
}

// Answers the unreadable entries that say whom they are for; the raw ids whose answer did not go out.
nuvra::Task answer_unreadable(py::object self, Unreadable bad) {
  py::list unanswered;
  for (py::handle answer : bad.answers) {
    py::dict reply("error"_a = answer[py::int_(3)], "message_id"_a = answer[py::int_(1)],
                   "correlation_id"_a = answer[py::int_(2)], "timestamp"_a = nuvra::import("time", "time")());
    bool sent = false;
    try {
      sent = nuvra::truth(co_await write_or_wait(
          self, "replies",
          nuvra::import("functools", "partial")(self.attr("publish_message"), reply,
                                                "correlation_id"_a = answer[py::int_(2)])));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);  // publish_message said why
    }
    if (!sent) unanswered.append(answer[py::int_(0)]);
  }
  co_return unanswered;
}

nuvra::Task acknowledge_bad(py::object self, py::object topic, py::object group, Unreadable bad) {
  py::list unanswered = co_await answer_unreadable(self, bad);  // left pending
  for (py::handle raw_id : bad.ids) {
    if (std::any_of(unanswered.begin(), unanswered.end(), [&](py::handle id) { return id.is(raw_id); })) {
      recover(self, topic, group);
      continue;
    }
    co_await self.attr("acknowledge_message_from_topic")(nuvra::decode_text(raw_id), topic, group);
  }
  co_return py::none();
}

namespace {

nuvra::Task read_body(py::object self, py::object topic, py::object group, long count, py::object block) {
  py::object entries = co_await read_entries(self, topic, group, count, block);
  py::list records;
  Unreadable bad;
  parse_entries(entries, records, bad);
  co_await acknowledge_bad(self, topic, group, bad);
  co_return records;
}

// This consumer's own pending entries (id "0"), then, once there are none, those other consumers
// of the group left pending past the claim threshold. Returns (messages, done).
nuvra::Task pending_body(py::object self, py::object topic, py::object group, long /*count: one at a time*/) {
  py::object client = client_of(self);
  py::list records;
  Unreadable bad;
  bool done = false, lost_group = false;
  std::string failure;
  py::dict recovery = self.attr("_pending_recovery");
  py::tuple key = py::make_tuple(topic, group);
  try {
    py::dict streams;
    streams[topic] = "0";
    // One entry at a time: reading an entry back counts a delivery of it, so a poison request
    // costs only itself deliveries, never the requests pending beside it.
    py::object reply = co_await client.attr("xreadgroup")(group, self.attr("consumer_name"), streams, "count"_a = 1);
    size_t own = 0;
    for (py::handle pair : nuvra::stream_pairs(reply)) {
      py::object entries = pair[py::int_(1)];
      if (entries.is_none()) continue;
      own += py::len(entries);
      // An entry served this often without an answer never will be: given up after its error line.
      parse_entries(co_await nuvra::drop_poison(group_of(self, topic, group), entries), records, bad);
    }
    if (own == 0) {
      // Then what other consumers of the group left pending past the threshold.
      py::object cursor = recovery.contains(key) ? py::object(recovery[key]) : py::object(py::str("0-0"));
      py::tuple claimed = co_await nuvra::claim_stale(group_of(self, topic, group), cursor, 1, claim_idle_ms_of(self));
      py::str next = claimed[1];
      const size_t taken = py::len(claimed[0]);
      parse_entries(claimed[0], records, bad);
      recovery[key] = next;
      done = taken == 0 && nuvra::str_text(next) == "0-0";
    }
    backoff_of(self).succeeded();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(self, e);
    lost_group = nuvra::is_nogroup(e);
  }
  if (!failure.empty()) {
    co_await read_failure(self, topic, group, lost_group, failure);
    co_return py::make_tuple(py::list(), false);
  }
  co_await acknowledge_bad(self, topic, group, bad);
  co_return py::make_tuple(records, done);
}

nuvra::Task acknowledge_body(py::object self, py::object message_id, py::object topic, py::object group) {
  py::list ids;
  ids.append(message_id);
  co_await acknowledge_all(self, ids, topic, group);
  co_return py::none();
}

void require_texts(std::initializer_list<std::pair<py::handle, const char*>> values) {
  for (const auto& [value, name] : values) nuvra::require_type(value, &PyUnicode_Type, name);
}

}  // namespace

py::object read_call(py::handle self, py::handle topic, py::handle group, long count, py::handle block) {
  py::dict streams;
  streams[topic] = ">";
  return client_of(self).attr("xreadgroup")(group, self.attr("consumer_name"), streams, "count"_a = count,
                                            "block"_a = block);
}

nuvra::Task read_entries_of(py::object self, py::object topic, py::object group, py::object call) {
  py::list entries;
  std::string failure;
  bool lost_group = false;
  try {
    py::object reply = co_await call;
    for (py::handle pair : nuvra::stream_pairs(reply)) {
      py::object part = pair[py::int_(1)];
      if (!part.is_none())
        for (py::handle entry : part) entries.append(entry);
    }
    backoff_of(self).succeeded();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(self, e);
    lost_group = nuvra::is_nogroup(e);
  }
  if (!failure.empty()) {
    co_await read_failure(self, topic, group, lost_group, failure);
    co_return py::list();
  }
  co_return entries;
}

nuvra::Task read_entries(py::object self, py::object topic, py::object group, long count, py::object block) {
  py::object entries = co_await read_entries_of(self, topic, group, read_call(self, topic, group, count, block));
  co_return entries;
}

nuvra::Task acknowledge_all(py::object self, py::list message_ids, py::object topic, py::object group) {
  if (py::len(message_ids) == 0) co_return py::none();
  py::object client = client_of(self);
  std::string failure;
  try {
    // Refused while running: waits for Redis to take it, so that no answered request is served again.
    if (!nuvra::truth(co_await write_or_wait(
            self, "acknowledgements", nuvra::import("functools", "partial")(client.attr("xack"), topic, group, *message_ids))))
      recover(self, topic, group);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(self, e);
  }
  if (!failure.empty()) {
    for (py::handle id : message_ids)
      log().error("Error acknowledging message " + nuvra::str_text(id) + " from topic " + nuvra::str_text(topic) + ": " + failure);
    recover(self, topic, group);
  }
  co_return py::none();
}

namespace {

// The entries of the update stream after the server's cursor, through XREAD: no group, so every
// server of a group reads every update. The cursor moves past what was read.
nuvra::Task read_updates_body(py::object self, long count, py::object block) {
  py::object client = client_of(self);
  py::object topic = self.attr("update_policy_topic");
  py::list entries;
  std::string failure;
  try {
    py::dict streams;
    streams[topic] = self.attr("_update_cursor");
    py::object reply = co_await client.attr("xread")(streams, "count"_a = count, "block"_a = block);
    for (py::handle pair : nuvra::stream_pairs(reply)) {
      py::object part = pair[py::int_(1)];
      if (!part.is_none())
        for (py::handle entry : part) entries.append(entry);
    }
    if (py::len(entries) > 0) {
      self.attr("_update_cursor") = nuvra::decode_text(entries[py::len(entries) - 1][py::int_(0)]);
    } else if (!block.is_none()) {
      // Idle: a stream Redis lost (or that was deleted) numbers its entries anew, maybe below the cursor.
      py::object newest = co_await client.attr("xrevrange")(topic, "+", "-", "count"_a = 1);
      const std::string cursor = nuvra::str_text(self.attr("_update_cursor"));
      const bool renumbered =
          py::len(newest) == 0 ? cursor != "0-0"
                               : nuvra::stream_id_before(nuvra::str_text(nuvra::decode_text(newest[py::int_(0)][py::int_(0)])), cursor);
      if (renumbered) {
        log().warning("The update_policy topic " + nuvra::str_text(topic) + " holds no entry after " + cursor +
                      " any more: reading it from its start");
        self.attr("_update_cursor") = "0-0";
      }
    }
    backoff_of(self).succeeded();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(self, e);
  }
  if (!failure.empty()) {
    backoff_of(self).failed(failure);
    self.attr("_read_failed") = true;
    co_return py::list();
  }
  py::object records = co_await update_messages(self, entries);
  co_return records;
}

}  // namespace

nuvra::Task update_messages(py::object self, py::object entries) {
  py::list records;
  Unreadable bad;
  if (!entries.is_none() && py::len(entries) > 0)
    self.attr("_update_cursor") = nuvra::decode_text(entries[py::int_(py::len(entries) - 1)][py::int_(0)]);
  parse_entries(entries, records, bad);
  co_await answer_unreadable(self, bad);  // nothing to acknowledge: the stream is read without a group
  co_return records;
}

nuvra::Task start_update_cursor(py::object self) {
  py::object topic = self.attr("update_policy_topic");
  std::string failure;
  try {
    py::object newest = co_await client_of(self).attr("xrevrange")(topic, "+", "-", "count"_a = 1);
    // Just before the newest update, so that a server that starts serves the model its group serves.
    std::string cursor = "0-0";
    uint64_t ms = 0, seq = 0;
    if (py::len(newest) > 0 &&
        nuvra::stream_id_parts(nuvra::str_text(nuvra::decode_text(newest[py::int_(0)][py::int_(0)])), ms, seq))
      cursor = nuvra::stream_id_preceding(ms, seq);
    self.attr("_update_cursor") = cursor;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(self, e);
  }
  if (!failure.empty()) {
    log().error("Error reading the update_policy topic: " + failure);
    nuvra::runtime_error("Error reading the update_policy topic " + nuvra::str_text(topic) + ": " + failure);
  }
  co_return py::none();
}

void add_streams(nuvra::Class& c) {
  c.method("_keep_held_fresh", {"self"}, keep_held_fresh);
  c.method("_read_update_messages", {"self", "count: int = 5", "block: Optional[int] = 100"},
           [](py::object self, py::object count, py::object block) -> nuvra::Task {
             py::object wait = block.is_none() ? py::object(py::none()) : py::object(py::int_(nuvra::whole_number(block, "block")));
             return read_updates_body(self, nuvra::whole_number(count, "count"), wait);
           });
  // Arguments are checked at the call, before a coroutine exists.
  // `block` None reads without waiting (a short BLOCK may last the server's whole timer tick).
  c.method("read_messages_from_topic",
           {"self", "topic: str", "consumer_group: str", "count: int = 10", "block: Optional[int] = 1000"},
           [](py::object self, py::object topic, py::object group, py::object count, py::object block) -> nuvra::Task {
             require_texts({{topic, "topic"}, {group, "consumer_group"}});
             py::object wait = block.is_none() ? py::object(py::none()) : py::object(py::int_(nuvra::whole_number(block, "block")));
             return read_body(self, topic, group, nuvra::whole_number(count, "count"), wait);
           });
  c.method("acknowledge_message_from_topic", {"self", "message_id: str", "topic: str", "consumer_group: str"},
           [](py::object self, py::object message_id, py::object topic, py::object group) -> nuvra::Task {
             require_texts({{message_id, "message_id"}, {topic, "topic"}, {group, "consumer_group"}});
             return acknowledge_body(self, message_id, topic, group);
           });
  c.method("_read_pending_from_topic", {"self", "topic: str", "consumer_group: str", "count: int = 10"},
           [](py::object self, py::object topic, py::object group, py::object count) -> nuvra::Task {
             require_texts({{topic, "topic"}, {group, "consumer_group"}});
             return pending_body(self, topic, group, nuvra::whole_number(count, "count"));
           });
}

}  // namespace mindtide
