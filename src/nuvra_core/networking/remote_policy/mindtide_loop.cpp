// The serving loop: each pass serves up to 10 action requests, then up to 5 model updates. A
// request is acknowledged once it is answered; one whose reply could not be published stays
// pending and is served again, as are the entries a stopped server left pending.
#include <algorithm>
#include <exception>

#include "nuvra_core/networking/remote_policy/mindtide_batch.h"
#include "runtime/blocking.h"
#include "runtime/consumer_names.h"
#include "runtime/stream_recovery.h"
#include "runtime/text.h"
#include "runtime/truth.h"

using namespace pybind11::literals;

namespace mindtide {
namespace {

constexpr double kPassPause = 0.01;
// While action requests keep coming, the update stream is only looked at, without waiting, and
// a full batch is followed by no pause: more requests are waiting.
constexpr long kNoWait = -1;

py::object now() { return nuvra::import("time", "time")(); }

// The next batch of a stream: its pending entries first while it recovers, then new ones.
nuvra::Task next_batch(py::object self, py::object topic, py::object group, long count, long block_ms) {
  py::dict recovery = self.attr("_pending_recovery");
  py::tuple key = py::make_tuple(topic, group);
  if (recovery.contains(key)) {
    py::tuple pending = co_await self.attr("_read_pending_from_topic")(topic, group, count);
    py::list records = pending[0];
    const bool done = nuvra::truth(pending[1]);
    if (done && recovery.contains(key)) recovery.attr("pop")(key);
    if (py::len(records) > 0 || !done) co_return records;
  }
  py::object block = block_ms == kNoWait ? py::object(py::none()) : py::object(py::int_(block_ms));
  py::object records = co_await self.attr("read_messages_from_topic")(topic, group, count, block);
  co_return records;
}

// How often a serving server writes its status (what it serves, the last update it answered).
constexpr double kStatusEvery = 5.0, kStatusKept = 3600.0;

double monotonic() { return nuvra::float_argument(nuvra::import("time", "monotonic")(), "time.monotonic()"); }

// The requests in flight on the action stream: those the group holds and those it has still to
// hand out (Redis says how many, unless entries were deleted inside that range).
nuvra::Task requests_in_flight(py::object self, py::object client) {
  py::list groups = co_await client.attr("xinfo_groups")(self.attr("compute_action_topic"));
  const std::string mine = nuvra::str_text(self.attr("consumer_group"));
  long long in_flight = 0;
  for (py::handle group : groups) {
    py::dict info = py::reinterpret_borrow<py::dict>(group);
    if (nuvra::str_text(nuvra::decode_text(info["name"])) != mine) continue;
    for (const char* key : {"pending", "lag"}) {
      py::object count = info.attr("get")(key);
      if (PyLong_Check(count.ptr())) in_flight += nuvra::int_argument<long long>(count, key);
    }
  }
  co_return py::int_(in_flight);
}

// The two streams the servers write or read without a group, which the trimmer of consumed
// entries leaves alone: replies are read by their clients as they come, so the newest
// _REPLIES_KEPT stay (twice the requests in flight, when more are), approximately; of the updates,
// each server reads what came after its own cursor and a server that starts reads the newest, so
// the newest _UPDATES_KEPT stay.
nuvra::Task bound_unconsumed_streams(py::object self, py::object client) {
  const long long in_flight = nuvra::int_argument<long long>(co_await requests_in_flight(self, client), "in flight");
  const long long replies = std::max(nuvra::int_argument<long long>(module().attr("_REPLIES_KEPT"), "_REPLIES_KEPT"),
                                     2 * in_flight);
  co_await client.attr("xtrim")(self.attr("output_topic"), "maxlen"_a = replies, "approximate"_a = true);
  co_await client.attr("xtrim")(self.attr("update_policy_topic"),
                                "maxlen"_a = module().attr("_UPDATES_KEPT"), "approximate"_a = true);
  co_return py::none();
}

// The server's line in the group's status hash, read by RemotePolicyClient.get_policy_info: a
// caller learns from it that every live server serves an update. A failed write is passed over
// (the next one follows within kStatusEvery). The streams without a group are bounded with it.
nuvra::Task write_status(py::object self) {
  self.attr("_status_written") = monotonic();
  std::string failure;
  try {
    py::dict status("policy_id"_a = self.attr("policy_id"), "model_path"_a = self.attr("model_path"),
                    "update_id"_a = nuvra::attr_or(self, "_update_answered", py::none()),
                    "success"_a = nuvra::attr_or(self, "_update_success", py::none()), "seen"_a = now());
    py::object client = self.attr("redis_client");
    co_await client.attr("hset")(status_key(self), self.attr("consumer_name"), nuvra::plain_json(status));
    // Lines of servers killed without taking theirs out are dropped after an hour.
    py::dict lines = co_await client.attr("hgetall")(status_key(self));
    const double at = nuvra::float_argument(status["seen"], "seen");
    py::list gone;
    for (auto item : lines) {
      py::object line = nuvra::parse_json(item.second);
      py::object seen = PyDict_Check(line.ptr()) ? py::object(line.attr("get")("seen")) : py::object(py::none());
      if (!PyFloat_Check(seen.ptr()) || at - PyFloat_AS_DOUBLE(seen.ptr()) > kStatusKept) gone.append(item.first);
    }
    if (py::len(gone) > 0) co_await client.attr("hdel")(status_key(self), *gone);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = echoed_failure(e);
  }
  if (!failure.empty()) log().debug("Status of remote policy not written: " + failure);
  std::string trim_failure;
  try {
    co_await bound_unconsumed_streams(self, self.attr("redis_client"));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    trim_failure = echoed_failure(e);
  }
  if (!trim_failure.empty()) log().debug("Streams of remote policy not trimmed: " + trim_failure);
  co_return py::none();
}

// The reason a request failed, as the model thread left it; `fallback` when a hook replaced it.
std::string reason_of(py::handle self, const char* fallback) {
  const std::string reason = nuvra::str_text(nuvra::attr_or(self, "_failure_reason", py::str("")));
  return reason.empty() ? fallback : nuvra::echo_text(reason, kLongestReason);
}

// Each server answers each update for itself: "server" names it, and "success" is its own load.
py::dict update_reply(py::handle self, py::handle message, py::handle model_path, bool success,
                      const std::string& text, const std::string& reason) {
  py::dict reply("success"_a = success, "model_path"_a = model_path, "message_id"_a = message.attr("message_id"),
                 "timestamp"_a = now(), "message"_a = text, "server"_a = self.attr("consumer_name"));
  if (!success) reply["reason"] = reason;
  return reply;
}

nuvra::Task serve_update(py::object self, py::object message) {
  py::object topic = self.attr("update_policy_topic");
  py::object reply;
  std::string failure;
  try {
    py::object value = message.attr("data").attr("get")("model_path");
    if (!nuvra::truth(value)) {
      // Answered and acknowledged, so the request neither waits nor stays pending for good.
      log().warning("Update policy message missing model_path");
      reply = update_reply(self, message, value, false, "Update policy message missing model_path",
                           "the request names no model_path");
    } else {
      self.attr("_failure_reason") = "";
      self.attr("_loading") = true;
      py::object loaded;
      try {
        loaded = co_await self.attr("load_model")(value);
      } catch (...) {
        nuvra::park_if_thread_exit();
        self.attr("_loading") = false;
        throw;
      }
      self.attr("_loading") = false;
      const bool success = nuvra::truth(loaded);
      reply = update_reply(self, message, value, success,
                           (success ? "Successfully updated policy model from " : "Failed to update policy model from ") +
                               nuvra::echo_text(value),
                           success ? std::string() : reason_of(self, "the model could not be loaded"));
    }
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = echoed_failure(e);
  }
  if (failure.empty()) {
    co_await answer(self, message, reply, topic, py::none(), "update_policy");
    self.attr("_update_answered") = message.attr("message_id");
    self.attr("_update_success") = reply["success"];
    if (nuvra::truth(self.attr("_is_running"))) co_await write_status(self);
    co_return py::none();
  }
  log().error("Error processing update_policy message " + nuvra::str_text(message.attr("message_id")) + ": " + failure);
  co_return py::none();
}

nuvra::Task compute_batch(py::object self) {
  std::string failure;
  try {
    py::object topic = self.attr("compute_action_topic"), group = self.attr("consumer_group");
    py::dict recovery = self.attr("_pending_recovery");
    py::object ahead = self.attr("_read_ahead");
    const bool batch = batch_path_applies(self);
    py::tuple key = py::make_tuple(topic, group);
    if (batch && ahead.is_none() && recovery.contains(key)) {
      // Pending entries first, one a pass; once there are none, new ones the fast way this very pass.
      py::tuple pending = co_await self.attr("_read_pending_from_topic")(topic, group, kComputeBatch);
      py::list records = pending[0];
      const bool done = nuvra::truth(pending[1]);
      if (done && recovery.contains(key)) recovery.attr("pop")(key);
      if (py::len(records) > 0 || !done) {
        self.attr("_served") = py::len(records);
        for (py::handle message : records) co_await serve_compute(self, py::reinterpret_borrow<py::object>(message));
        co_return py::none();
      }
    }
    if (is_lane_read_ahead(self, ahead) || (ahead.is_none() && lane_applies(self))) {
      self.attr("_read_ahead") = py::none();
      ahead = py::none();
      if (nuvra::truth(co_await serve_by_lane(self, topic, group, batch))) co_return py::none();
    }
    if (!ahead.is_none() || (batch && !recovery.contains(py::make_tuple(topic, group)))) {
      self.attr("_read_ahead") = py::none();
      py::object call = ahead.is_none() ? read_call(self, topic, group, kComputeBatch, py::int_(kReadBlockMs)) : ahead;
      py::list entries = co_await read_entries_of(self, topic, group, call);
      self.attr("_served") = py::len(entries);
      // A full batch means more are waiting: the serving loop reads the next one while this one
      // is computed (its entries are served next, after this pass's updates); the lane reads
      // its own next batch.
      // A sweep that is due goes first: no read ahead then.
      if (batch && py::len(entries) == static_cast<size_t>(kComputeBatch) && nuvra::truth(self.attr("_is_running")) &&
          nuvra::truth(self.attr("_serving")) && !lane_applies(self) && !recovery.contains(py::make_tuple(topic, group)))
        self.attr("_read_ahead") = nuvra::import("asyncio", "ensure_future")(
            read_call(self, topic, group, kComputeBatch, py::int_(kReadBlockMs)));
      if (batch) {
        co_await serve_entries(self, entries);
      } else {
        for (py::handle entry : entries) co_await serve_entry_generally(self, py::reinterpret_borrow<py::object>(entry));
      }
    } else {
      py::list messages = co_await next_batch(self, topic, group, kComputeBatch, kReadBlockMs);
      self.attr("_served") = py::len(messages);
      for (py::handle message : messages) co_await serve_compute(self, py::reinterpret_borrow<py::object>(message));
    }
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = echoed_failure(e);
  }
  if (!failure.empty()) log().error("Error reading compute_action messages: " + failure);
  co_return py::none();
}

nuvra::Task update_batch(py::object self) {
  std::string failure;
  try {
    const long served = nuvra::int_argument<long>(self.attr("_served"), "_served");
    py::object read = self.attr("_update_entries");  // what the lane read of it this pass
    self.attr("_update_entries") = py::none();
    py::list messages;
    if (read.is_none()) {
      // Only a pass that waited on the action stream in vain waits on this one: a request that
      // comes meanwhile waits for it, up to kReadBlockMs.
      const bool wait = served == 0 && nuvra::truth(self.attr("_read_waited"));
      py::object block = wait ? py::object(py::int_(kReadBlockMs)) : py::object(py::none());
      messages = co_await self.attr("_read_update_messages")(kUpdateBatch, block);
    } else {
      messages = co_await update_messages(self, read);
    }
    for (py::handle message : messages) co_await serve_update(self, py::reinterpret_borrow<py::object>(message));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = echoed_failure(e);
  }
  if (!failure.empty()) log().error("Error reading update_policy messages: " + failure);
  co_return py::none();
}

py::dict failure_reply(const std::string& text, py::handle message) {
  return py::dict("error"_a = text, "message_id"_a = message.attr("message_id"), "timestamp"_a = now());
}

nuvra::Task process_message(py::object self, py::object message) {
  std::string failure;
  try {
    py::object data = message.attr("data");
    py::object inputs = data.attr("get")("inputs", data);
    self.attr("_failure_reason") = "";
    py::object record = co_await self.attr("compute_action")(inputs);
    if (record.is_none()) {
      py::dict reply = failure_reply("Failed to compute action - model not loaded or error occurred", message);
      reply["reason"] = reason_of(self, "the action could not be computed");
      co_return reply;
    }
    py::dict reply = nuvra::import("builtins", "dict")(record);
    reply["message_id"] = message.attr("message_id");
    reply["correlation_id"] = message.attr("correlation_id");
    reply["unique_id"] = message.attr("unique_id");
    co_return reply;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = echoed_failure(e);
  }
  log().error("Error processing compute_action message: " + failure);
  py::dict reply = failure_reply(failure, message);
  reply["reason"] = failure;
  co_return reply;
}

nuvra::Task serve(py::object self) {
  long failures = 0;
  // Every half threshold both streams take what dead consumers left pending, idle or not.
  nuvra::ClaimSchedule sweeps(nuvra::int_argument<long>(self.attr("_claim_idle_ms"), "_claim_idle_ms"));
  self.attr("_serving") = true;
  co_await write_status(self);
  while (nuvra::truth(self.attr("_is_running"))) {
    std::string failure;
    try {
      if (monotonic() - nuvra::float_argument(self.attr("_status_written"), "_status_written") >= kStatusEvery)
        co_await write_status(self);
      if (sweeps.due()) {
        recover(self, self.attr("compute_action_topic"), self.attr("consumer_group"));
        sweeps.page_read("0-0");
      }
      self.attr("_read_failed") = false;
      self.attr("_served") = 0;
      self.attr("_read_waited") = true;
      co_await self.attr("_process_compute_action_messages")();
      co_await self.attr("_process_update_policy_messages")();
      failures = nuvra::truth(self.attr("_read_failed")) ? failures + 1 : 0;
      const bool full = nuvra::int_argument<long>(self.attr("_served"), "_served") >= kComputeBatch;
      co_await asyncio_sleep(failures > 0 ? nuvra::ReadBackoff::pause_after(failures) : full ? 0.0 : kPassPause);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      failure = echoed_failure(e);
      if (failure.empty()) failure = " ";
    }
    if (!failure.empty()) {
      log().error("Error in remote policy event loop: " + failure);
      co_await asyncio_sleep(1.0);
    }
  }
  self.attr("_serving") = false;
  // Entries read ahead were delivered to this consumer: they are served before the loop ends.
  if (!self.attr("_read_ahead").is_none()) co_await self.attr("_process_compute_action_messages")();
  co_return py::none();
}

// A read still running ahead when the loop ends by an error or a cancellation: its entries, if
// any, stay pending and are served again.
void drop_read_ahead(py::handle self) {
  self.attr("_serving") = false;
  py::object ahead = self.attr("_read_ahead");
  self.attr("_read_ahead") = py::none();
  if (!ahead.is_none()) ahead.attr("cancel")();
  self.attr("_update_entries") = py::none();
}

// Disconnects after start ended by `escaped`, which is the error that leaves: the disconnect's
// own ordinary error is logged, an interrupt of it leaves instead.
nuvra::Task disconnect_after(py::object self, std::exception_ptr escaped) {
  try {
    co_await self.attr("disconnect")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().error("Disconnect after the serving ended failed: " + echoed_failure(e));
  }
  std::rethrow_exception(escaped);
  co_return py::none();
}

// A server that starts applies the updates its group already serves (the cursor stands just
// before the newest) before it reads any request: requests that come meanwhile wait in the group,
// so none is answered without the group's model. A failed read is tried again after the loop's
// pauses until it succeeds or the server stops.
nuvra::Task apply_earlier_updates(py::object self) {
  constexpr long kMostReads = 20;  // updates that keep coming are left to the loop, between requests
  long failures = 0;
  for (long reads = 0; reads < kMostReads && nuvra::truth(self.attr("_is_running"));) {
    self.attr("_read_failed") = false;
    py::list messages = co_await self.attr("_read_update_messages")(kUpdateBatch, py::none());
    if (nuvra::truth(self.attr("_read_failed"))) {
      co_await asyncio_sleep(nuvra::ReadBackoff::pause_after(++failures));
      continue;
    }
    failures = 0;
    ++reads;
    for (py::handle message : messages) co_await serve_update(self, py::reinterpret_borrow<py::object>(message));
    if (py::len(messages) < static_cast<size_t>(kUpdateBatch)) break;
  }
  co_return py::none();
}

nuvra::Task start(py::object self) {
  std::exception_ptr escaped;
  try {
    self.attr("_claim_idle_ms") = policy_claim_idle_ms();
    nuvra::renew_consumer_name(self);
    co_await self.attr("connect")();
    co_await self.attr("create_consumer_groups")();
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  if (escaped) {
    // A connection the failed start-up opened is not left behind.
    self.attr("_is_running") = false;
    co_await disconnect_after(self, escaped);
  }
  self.attr("_is_running") = true;
  log().info("Started remote policy event processing for " + nuvra::str_text(self.attr("policy_id")));
  // What this server or a stopped one left pending is served before anything new.
  recover(self, self.attr("compute_action_topic"), self.attr("consumer_group"));
  try {
    co_await apply_earlier_updates(self);
    self.attr("_start_cleanup_thread")();
    start_keeping_fresh(self);
    co_await serve(self);
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  // Ended by an error or a cancellation: nothing runs on, the cleanup thread included.
  if (escaped) {
    self.attr("_is_running") = false;
    drop_read_ahead(self);
    co_await disconnect_after(self, escaped);
  }
  co_await self.attr("disconnect")();
  co_return py::none();
}

}  // namespace

nuvra::Task answer(py::object self, py::object message, py::object reply, py::object topic, py::object group,
                   const char* kind) {
  const std::string id = nuvra::str_text(message.attr("message_id"));
  std::string failure;
  bool unpublished = false;
  try {
    unpublished = true;
    // A reply Redis refuses (out of memory, read-only) waits here for Redis to take it.
    if (!reply.is_none() &&
        !nuvra::truth(co_await write_or_wait(self, "replies",
                                             nuvra::import("functools", "partial")(
                                                 self.attr("publish_message"), reply,
                                                 "correlation_id"_a = message.attr("correlation_id"))))) {
      if (!group.is_none()) recover(self, topic, group);  // stopped meanwhile: left pending
      co_return py::none();
    }
    unpublished = false;
    if (!group.is_none()) co_await self.attr("acknowledge_message_from_topic")(message.attr("message_id"), topic, group);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = echoed_failure(e);
  }
  if (failure.empty()) co_return py::none();
  log().error(std::string("Error processing ") + kind + " message " + id + ": " + failure);
  if (group.is_none()) co_return py::none();  // read without a group: nothing to acknowledge
  if (unpublished) {
    recover(self, topic, group);
  } else {
    co_await self.attr("acknowledge_message_from_topic")(message.attr("message_id"), topic, group);
  }
  co_return py::none();
}

nuvra::Task serve_compute(py::object self, py::object message) {
  py::object topic = self.attr("compute_action_topic"), group = self.attr("consumer_group");
  py::object reply;
  std::string failure;
  try {
    reply = co_await self.attr("process_message")(message);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = echoed_failure(e);
  }
  if (failure.empty()) {
    co_await answer(self, message, reply, topic, group, "compute_action");
    co_return py::none();
  }
  log().error("Error processing compute_action message " + nuvra::str_text(message.attr("message_id")) + ": " + failure);
  co_await self.attr("acknowledge_message_from_topic")(message.attr("message_id"), topic, group);
  co_return py::none();
}

void add_loop(nuvra::Class& c) {
  c.method("process_message", {"self", "message: EventMessage"}, process_message);
  c.method("start", {"self"}, start);
  c.method("_process_compute_action_messages", {"self"}, compute_batch);
  c.method("_process_update_policy_messages", {"self"}, update_batch);
}

}  // namespace mindtide
