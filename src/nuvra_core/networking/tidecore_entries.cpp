// Stream entries: reading batches through the group, publishing envelopes, acknowledging.
#include <algorithm>

#include "nuvra_core/networking/tidecore.h"
#include "runtime/argcheck.h"
#include "runtime/hooks.h"
#include "runtime/redis_replies.h"
#include "runtime/stream_recovery.h"
#include "runtime/streams.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace tidecore {
namespace {

py::object client_of(py::handle self) {
  py::object client = self.attr(names().redis_client);
  if (client.is_none()) nuvra::runtime_error("Not connected to Redis");
  return client;
}

py::object one_stream(py::handle self, const char* id) {
  py::dict streams;
  streams[self.attr(names().input_topic)] = id;
  return std::move(streams);
}

nuvra::Task acknowledge_bad(py::object self, py::list bad_ids) {
  if (py::len(bad_ids) > 0) co_await self.attr("acknowledge_messages")(bad_ids);
  co_return py::none();
}

nuvra::ReadBackoff backoff_of(py::handle self) {
  return nuvra::ReadBackoff(logger().object(), "messages from '" + nuvra::echo_text(self.attr("input_topic")) + "'",
                            nuvra::int_argument<long>(self.attr("_read_failures"), "_read_failures"));
}

void read_failed(py::handle self, const std::string& text) {
  nuvra::ReadBackoff backoff = backoff_of(self);
  backoff.failed(text);
  self.attr("_read_failures") = backoff.failures();
  self.attr("_recover_pending") = true;
}

void read_succeeded(py::handle self) {
  if (nuvra::int_argument<long>(self.attr(names().read_failures), "_read_failures") == 0) return;
  backoff_of(self).succeeded();
  self.attr("_read_failures") = 0;
}

// A read that failed with NOGROUP: the stream and group are made again and reading goes on.
nuvra::Task regroup(py::object self) {
  std::string failure;
  try {
    nuvra::StreamGroup g = group_of(self);
    co_await nuvra::recreate_group(g);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    failure = error_text(self, e);
  }
  if (failure.empty()) {
    read_succeeded(self);
  } else {
    read_failed(self, failure);
  }
  self.attr("_recover_pending") = true;
  co_return py::none();
}

nuvra::Task read_messages(py::object self, py::object count, py::object block) {
  nuvra::require_int(count, "count");
  nuvra::require_int(block, "block");
  const Names& n = names();
  py::object client = client_of(self);
  py::list records, bad_ids, answers;
  std::string failure;
  bool nogroup = false;
  try {
    static const py::handle keywords = nuvra::keyword_names({"count", "block"});
    py::object group = self.attr(n.consumer_group), consumer = self.attr(n.consumer_name);
    py::object reply = co_await nuvra::call_method_with_keywords(client, n.xreadgroup, keywords, group, consumer,
                                                                 one_stream(self, ">"), count, block);
    py::list pairs = nuvra::stream_pairs(reply);
    const bool debugging = logger().enabled(kDebug);
    if (debugging) log(kDebug, "[EventBase] xreadgroup returned %d topic(s)", py::len(pairs));
    for (py::handle pair : pairs) {
      py::object entries = pair[py::int_(1)];
      if (debugging)
        log(kDebug, "[EventBase] Topic '%s' has %d message(s)", pair[py::int_(0)],
            entries.is_none() ? 0 : py::len(entries));
      if (!entries.is_none()) parse_entries(entries, records, bad_ids, &answers);
    }
    read_succeeded(self);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    nogroup = nuvra::is_nogroup(e);
    failure = error_text(self, e);
  }
  if (nogroup) {
    co_await regroup(self);
    co_return py::list();
  }
  if (!failure.empty()) {
    read_failed(self, failure);
    co_return py::list();
  }
  co_await answer_unparsable(self, answers, bad_ids);
  co_await acknowledge_bad(self, bad_ids);
  co_return records;
}

// Entries delivered to this consumer and never acknowledged, then, page by page, those other
// consumers of the group left pending longer than the claim threshold. Entries handed out too
// often are given up on the way. Returns (records, done).
nuvra::Task read_pending_messages(py::object self, py::object count) {
  nuvra::require_int(count, "count");
  const long claim_count = nuvra::int_argument<long>(count, "count");
  py::object client = client_of(self);
  nuvra::StreamGroup g = group_of(self);
  py::list records, bad_ids, answers;
  bool done = false, nogroup = false;
  std::string failure;
  try {
    // One entry at a time: reading an entry back counts a delivery of it, so only the entry
    // handled when a processor died is counted against it, never those pending beside it.
    py::object reply = co_await client.attr("xreadgroup")(self.attr("consumer_group"), self.attr("consumer_name"),
                                                          one_stream(self, "0"), "count"_a = 1);
    py::list own;
    for (py::handle pair : nuvra::stream_pairs(reply)) {
      py::object entries = pair[py::int_(1)];
      if (entries.is_none()) continue;
      for (py::handle entry : entries) own.append(entry);
    }
    if (py::len(own) > 0) {
      parse_entries(co_await nuvra::drop_poison(g, own), records, bad_ids, &answers);
    } else {
      const long idle_ms = nuvra::int_argument<long>(self.attr("_claim_idle_ms"), "_claim_idle_ms");
      py::tuple claimed = co_await nuvra::claim_stale(g, self.attr("_pending_cursor"), 1, idle_ms);
      py::object entries = claimed[0];
      parse_entries(entries, records, bad_ids, &answers);
      self.attr("_pending_cursor") = claimed[1];
      done = py::len(entries) == 0 && nuvra::str_text(claimed[1]) == "0-0";
    }
    read_succeeded(self);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    nogroup = nuvra::is_nogroup(e);
    failure = error_text(self, e);
  }
  if (nogroup) {
    co_await regroup(self);
    co_return py::make_tuple(py::list(), false);
  }
  if (!failure.empty()) {
    read_failed(self, failure);
    co_return py::make_tuple(py::list(), false);
  }
  if (py::len(records) > 0 || py::len(bad_ids) > 0)
    log(kDebug, "[EventBase] Taking %d pending message(s) again", py::len(records) + py::len(bad_ids));
  co_await answer_unparsable(self, answers, bad_ids);
  co_await acknowledge_bad(self, bad_ids);
  co_return py::make_tuple(records, done);
}

nuvra::Task publish_message(py::object self, py::object data, py::object correlation_id, py::object unique_id) {
  nuvra::require_instance(data, &PyDict_Type, "data");
  nuvra::require_instance_or_none(correlation_id, &PyUnicode_Type, "correlation_id");
  nuvra::require_instance_or_none(unique_id, &PyUnicode_Type, "unique_id");
  py::object client = client_of(self);
  py::object entry_id;
  try {
    py::dict fields = nuvra::envelope_fields(data, correlation_id, unique_id);
    py::object topic = self.attr(names().output_topic);
    entry_id = co_await nuvra::call_method(client, names().xadd, topic, fields);
    entry_id = nuvra::decode_text(entry_id);
    log(kDebug, "Published message %s to topic '%s'", entry_id, topic);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    // While Redis is away, its first failure says so; the others wait for the line saying it is back.
    // A refusal is told by the one who waits for Redis to take the entry.
    if (!nuvra::is_write_refused(e) && (!nuvra::is_connection_loss(e) || first_connection_loss(self)))
      log(kError, "%s", "Error publishing message: " + error_text(self, e));
    throw;
  }
  co_return entry_id;
}

nuvra::Task acknowledge_messages(py::object self, py::object message_ids) {
  nuvra::require_instance(message_ids, &PyList_Type, "message_ids");
  const size_t n = py::len(message_ids);
  if (n == 0) co_return py::none();
  py::object client = client_of(self);
  std::string failure, refusal;
  bool quiet = false, refused = false;
  auto failed = [&](const py::error_already_set& e) {
    failure = error_text(self, e);
    quiet = nuvra::is_outage(e) && !first_connection_loss(self);
  };
  try {
    const Names& n = names();
    co_await client.attr(n.xack)(self.attr(n.input_topic), self.attr(n.consumer_group), *message_ids);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    if (nuvra::is_write_refused(e)) {
      refusal = nuvra::echo_text(nuvra::redis_reply(e.value()));
      refused = true;
    } else {
      failed(e);
    }
  }
  // Refused while running: waits for Redis to take it, so that no answered entry is handled again.
  if (refused) {
    try {
      if (!nuvra::truth(co_await retry_refused(
              self, "acknowledgements to", "input_topic",
              partial()(client.attr("xack"), self.attr("input_topic"), self.attr("consumer_group"), *message_ids),
              refusal)))
        self.attr("_recover_pending") = true;
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      failed(e);
    }
  }
  if (!failure.empty() && quiet) {
    self.attr("_recover_pending") = true;
  } else if (!failure.empty()) {
    log(kError, "%s", "Error acknowledging " + std::to_string(n) + " message(s): " + failure);
    self.attr("_recover_pending") = true;
  }
  co_return py::none();
}

nuvra::Task acknowledge_message(py::object self, py::object message_id) {
  nuvra::require_instance(message_id, &PyUnicode_Type, "message_id");
  py::list ids;
  ids.append(message_id);
  co_await self.attr("acknowledge_messages")(ids);
  co_return py::none();
}

}  // namespace

nuvra::StreamGroup group_of(py::handle self) {
  return {client_of(self), self.attr("input_topic"), self.attr("consumer_group"), self.attr("consumer_name"),
          logger().object()};
}

bool first_connection_loss(py::handle self) {
  const long failures = nuvra::int_argument<long>(self.attr("_read_failures"), "_read_failures");
  self.attr("_read_failures") = std::max(failures, 1L);
  self.attr("_recover_pending") = true;
  return failures == 0;
}

nuvra::Task answer_unparsable(py::object self, py::list answers, py::list bad_ids) {
  for (py::handle answer : answers) {
    py::object message_id = answer[py::int_(0)];
    py::dict reply("type"_a = "error", "error"_a = answer[py::int_(3)], "message_id"_a = message_id);
    bool sent = false;
    try {
      // Refused by Redis: waits for it to take the reply, as every reply does.
      sent = nuvra::truth(co_await write_or_wait(
          self, "replies to", "output_topic",
          partial()(self.attr("publish_message"), reply, "correlation_id"_a = answer[py::int_(1)],
                    "unique_id"_a = answer[py::int_(2)])));
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;  // publish_message said why
    }
    if (!sent) {
      bad_ids.attr("remove")(message_id);
      self.attr("_recover_pending") = true;
    }
  }
  co_return py::none();
}

void parse_entries(py::handle entries, py::list& records, py::list& bad_ids, py::list* answers) {
  py::object message_class = module().attr(names().event_message);
  for (py::handle entry : entries) {
    py::object message_id;
    py::object fields;
    try {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(py::tuple(py::reinterpret_borrow<py::object>(entry)));
      message_id = nuvra::decode_text(pair[0]);
      fields = pair[1];
      // A pending entry trimmed from the stream comes back without fields: nothing to handle.
      if (fields.is_none() || py::len(fields) == 0) nuvra::value_error("the entry no longer holds any field");
      nuvra::EntryFields f = nuvra::parse_entry_fields(fields);
      records.append(message_class(message_id, f.timestamp, f.data, f.correlation_id, f.unique_id));
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e) || !message_id) throw;
      const std::string reason = nuvra::echo_text(e.value());
      log(kError, "%s", "Error parsing message " + nuvra::str_text(message_id) + ": " + reason);
      bad_ids.append(message_id);
      // Its sender waits for an answer: it gets one where the entry says where it goes.
      py::object correlation_id = answers != nullptr && fields ? nuvra::readable_entry_id(fields, "correlation_id") : py::none();
      if (!correlation_id.is_none())
        answers->append(py::make_tuple(message_id, correlation_id, nuvra::readable_entry_id(fields, "unique_id"), reason));
    }
  }
}

void add_entries(nuvra::Class& c) {
  c.method("read_messages", {"self", "count: int = 10", "block: int = 500"}, read_messages)
      .method("_read_pending_messages", {"self", "count: int = 10"}, read_pending_messages)
      .method("acknowledge_message", {"self", "message_id: str"}, acknowledge_message)
      .method("acknowledge_messages", {"self", "message_ids: List[str]"}, acknowledge_messages)
      .method("publish_message",
              {"self", "data: Dict[str, Any]", "correlation_id: Optional[str] = None", "unique_id: Optional[str] = None"},
              publish_message);
}

}  // namespace tidecore
