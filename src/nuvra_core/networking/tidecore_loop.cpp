// The main loop: read, hand to process_message, publish replies, acknowledge the batch.
#include <algorithm>
#include <cmath>
#include <exception>

#include "nuvra_core/networking/tidecore.h"
#include "runtime/blocking.h"
#include "runtime/consumer_names.h"
#include "runtime/hooks.h"
#include "runtime/redis_replies.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace tidecore {
namespace {

nuvra::Task handle_batch(py::object self, py::object records) {
  const Names& n = names();
  const bool debugging = logger().enabled(kDebug);
  if (debugging) log(kDebug, "[EventBase] Received %d message(s)", py::len(records));
  py::list ack_ids;
  for (py::handle record : records) {
    py::object message_id = record.attr(n.message_id);
    py::object record_unique_id = record.attr(n.unique_id);
    if (debugging)
      log(kDebug, "[EventBase] Processing message: id=%s, unique_id=%s", message_id, echoed(record_unique_id));
    std::string failure;
    py::object reply = py::none();
    try {
      reply = co_await nuvra::call_method(self, n.process_message, record);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      failure = nuvra::echo_text(e.value());
      if (failure.empty()) failure = " ";
    }
    if (!failure.empty()) log(kError, "Error processing message %s: %s", message_id, failure);
    bool published = true, lost = false;
    if (!reply.is_none()) {
      py::object unique_id = py::none();
      if (non_empty_text(record_unique_id)) {
        unique_id = record_unique_id;
      } else if (PyDict_Check(reply.ptr())) {
        // A sim id from the request's JSON may hold text UTF-8 cannot; the field gets U+FFFD.
        unique_id = nuvra::call_method(reply, n.get, n.sim_id);
        if (PyUnicode_Check(unique_id.ptr())) unique_id = nuvra::clean_str(unique_id);
      }
      // publish_message logged why; a reply that cannot be encoded will not go out on a retry.
      auto failed = [&](const py::error_already_set& e) {
        published = !e.matches(nuvra::import("redis.exceptions", "RedisError"));
        lost = nuvra::is_connection_loss(e);
      };
      std::string refusal;
      bool refused = false;
      try {
        static const py::handle keywords = nuvra::keyword_names({"correlation_id", "unique_id"});
        py::object correlation_id = record.attr(n.correlation_id);
        co_await nuvra::call_method_with_keywords(self, n.publish_message, keywords, reply, correlation_id, unique_id);
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        if (nuvra::is_write_refused(e)) {
          refusal = nuvra::echo_text(nuvra::redis_reply(e.value()));
          refused = true;
        } else {
          failed(e);
        }
      }
      // A reply Redis refuses (out of memory, read-only) waits here for Redis to take it.
      if (refused) {
        try {
          published = nuvra::truth(co_await retry_refused(
              self, "replies to", "output_topic",
              partial()(self.attr("publish_message"), reply, "correlation_id"_a = record.attr("correlation_id"),
                        "unique_id"_a = unique_id),
              refusal));
          lost = !published;  // stopped meanwhile: left pending with the rest of the batch
        } catch (py::error_already_set& e) {
          if (!is_ordinary(e)) throw;
          failed(e);
        }
      }
    }
    // A reply that did not go out leaves its request pending, to be handled again.
    if (published) {
      ack_ids.append(message_id);
    } else if (lost) {
      // Redis is away: the rest of the batch is not handled (a step applied with nobody told of
      // it would be applied again) and stays pending with this one; the outage has its one line.
      self.attr(n.recover_pending) = true;
      break;
    } else {
      log(kError, "Message %s left pending: its reply was not published", message_id);
      self.attr("_recover_pending") = true;
    }
  }
  if (py::len(ack_ids) > 0) co_await nuvra::call_method(self, n.acknowledge_messages, ack_ids);
  co_return py::none();
}

// Pending entries first (at start, after a failure, and every half claim threshold), then new ones.
nuvra::Task run_cycle(py::object self) {
  const Names& n = names();
  if (logger().enabled(kDebug)) log(kDebug, "[EventBase] Reading messages from '%s'...", self.attr(n.input_topic));
  const long idle_ms = nuvra::int_argument<long>(self.attr(n.claim_idle_ms), "_claim_idle_ms");
  const long block = std::max(1L, std::min(500L, idle_ms / 2));
  if (monotonic() >= nuvra::float_argument(self.attr(n.next_claim), "_next_claim"))
    self.attr(n.recover_pending) = true;
  static const py::handle keywords = nuvra::keyword_names({"block"});
  py::int_ block_value(block);
  py::object records;
  if (nuvra::truth(self.attr(n.recover_pending))) {
    self.attr(n.recover_pending) = false;
    py::tuple pending = co_await nuvra::call_method(self, n.read_pending);
    records = pending[0];
    if (nuvra::truth(pending[1])) {
      self.attr(n.next_claim) = monotonic() + static_cast<double>(idle_ms) / 2000.0;
    } else {
      // Not through yet, or the read failed (which set the flag again): keep recovering.
      self.attr(n.recover_pending) = true;
    }
    if (py::len(records) == 0 && nuvra::truth(pending[1]))
      records = co_await nuvra::call_method_with_keywords(self, n.read_messages, keywords, block_value);
  } else {
    records = co_await nuvra::call_method_with_keywords(self, n.read_messages, keywords, block_value);
  }
  co_await handle_batch(self, records);
  co_return py::none();
}

nuvra::Task start(py::object self) {
  self.attr("_claim_idle_ms") = nuvra::claim_idle_ms();
  nuvra::renew_consumer_name(self);
  co_await self.attr("connect")();
  co_await self.attr("create_consumer_group")();
  self.attr("_is_running") = true;
  self.attr("_recover_pending") = true;
  self.attr("_pending_cursor") = "0-0";
  self.attr("_next_claim") = 0.0;
  self.attr("_read_failures") = 0;
  log(kDebug, "%s", "Started event processing for consumer '" + nuvra::echo_text(self.attr("consumer_name")) + "'");
  std::exception_ptr escaped;
  try {
    self.attr("_start_cleanup_thread")();
    while (nuvra::truth(self.attr(names().is_running))) {
      std::string failure;
      try {
        co_await run_cycle(self);
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        failure = nuvra::echo_text(e.value());
        if (failure.empty()) failure = " ";
      }
      if (!failure.empty()) {
        log(kError, "%s", "Error in event processing loop: " + failure);
        self.attr("_recover_pending") = true;
        co_await asyncio_sleep(1.0);
      } else if (const double pause = nuvra::ReadBackoff::pause_after(
                     nuvra::int_argument<long>(self.attr(names().read_failures), "_read_failures"));
                 pause > 0) {
        co_await asyncio_sleep(pause);
      }
    }
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  // Whatever ended the loop (stop, an error, cancellation), the processor is no longer running.
  self.attr("_is_running") = false;
  // A stop leaves no idle consumer behind; what it still holds waits for another to claim.
  if (!escaped) co_await nuvra::leave_group(group_of(self));
  co_await self.attr("disconnect")();
  if (escaped) std::rethrow_exception(escaped);
  co_return py::none();
}

// The blocking part of stop, run off the event loop.
void stop_workers_and_wait(py::object self) {
  py::object lock = self.attr("processor_lock");
  lock.attr("acquire")();
  try {
    py::list ids(self.attr("processors").attr("keys")());
    for (py::handle id : ids) self.attr("_stop_processor")(id);
  } catch (...) {
    nuvra::park_if_thread_exit();
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  py::object thread = self.attr("_cleanup_thread");
  if (!thread.is_none() && nuvra::truth(thread.attr("is_alive")())) thread.attr("join")(5.0);
}

nuvra::Task stop(py::object self) {
  self.attr("_is_running") = false;
  log(kDebug, "%s", "Stopped event processing for consumer '" + nuvra::echo_text(self.attr("consumer_name")) + "'");
  py::cpp_function blocking([self] { stop_workers_and_wait(self); });
  co_await nuvra::import("asyncio", "to_thread")(blocking);
  co_return py::none();
}

nuvra::Task aenter(py::object self) {
  co_await self.attr("connect")();
  co_await self.attr("create_consumer_group")();
  co_return self;
}

nuvra::Task aexit(py::object self, py::object, py::object, py::object) {
  co_await self.attr("disconnect")();
  co_return py::none();
}

}  // namespace

void add_loop(nuvra::Class& c) {
  // Abstract, yet the base version exists for subclasses that delegate: it returns nothing.
  py::object base_version = nuvra::function(
      nuvra::FunctionSpec{.name = "process_message", .qualname = "EventBase.process_message", .module = module(),
                          .params = {"self", "message: EventMessage"},
                          .doc = "Handles one entry; returns the reply dictionary to publish, or None."},
      [](py::object, py::object) -> nuvra::Task { co_return py::none(); });
  c.attr("process_message", nuvra::import("abc", "abstractmethod")(base_version))
      .method("start", {"self"}, start)
      .method("stop", {"self"}, stop)
      .method("__aenter__", {"self"}, aenter)
      .method("__aexit__", {"self", "exc_type", "exc_val", "exc_tb"}, aexit);
}

}  // namespace tidecore
