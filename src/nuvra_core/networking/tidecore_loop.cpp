// The main loop: read, hand to process_message, publish replies, acknowledge the batch.
#include <algorithm>
#include <cmath>
#include <exception>

#include "nuvra_core/networking/tidecore.h"

using namespace pybind11::literals;

namespace tidecore {
namespace {

// The pause after failed reads: 0.5 s, doubling while reads fail, at most 5 s.
double read_backoff(long failures) {
  return failures <= 0 ? 0.0 : std::min(0.5 * std::pow(2.0, static_cast<double>(failures - 1)), 5.0);
}

nuvra::Task handle_batch(py::object self, py::object records) {
  log(kDebug, "[EventBase] Received %d message(s)", py::len(records));
  py::list ack_ids;
  for (py::handle record : records) {
    py::object message_id = record.attr("message_id");
    py::object record_unique_id = record.attr("unique_id");
    log(kDebug, "[EventBase] Processing message: id=%s, unique_id=%s", message_id, record_unique_id);
    std::string failure;
    try {
      py::object reply = co_await self.attr("process_message")(record);
      if (!reply.is_none()) {
        py::object unique_id = py::none();
        if (non_empty_text(record_unique_id)) {
          unique_id = record_unique_id;
        } else if (PyDict_Check(reply.ptr())) {
          unique_id = py::reinterpret_borrow<py::dict>(reply).attr("get")("sim_id");
        }
        co_await self.attr("publish_message")(reply, "correlation_id"_a = record.attr("correlation_id"),
                                               "unique_id"_a = unique_id);
      }
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      failure = py::str(e.value()).cast<std::string>();
      if (failure.empty()) failure = " ";
    }
    if (!failure.empty()) log(kError, "Error processing message %s: %s", message_id, failure);
    ack_ids.append(message_id);
  }
  if (py::len(ack_ids) > 0) co_await self.attr("acknowledge_messages")(ack_ids);
  co_return py::none();
}

nuvra::Task run_cycle(py::object self) {
  log(kDebug, "[EventBase] Reading messages from '%s'...", self.attr("input_topic"));
  py::object records;
  if (self.attr("_recover_pending").cast<bool>()) {
    self.attr("_recover_pending") = false;
    py::tuple pending = co_await self.attr("_read_pending_messages")();
    records = pending[0];
    // Not done yet, or the read failed (which set the flag again): keep recovering.
    if (!pending[1].cast<bool>()) self.attr("_recover_pending") = true;
    if (py::len(records) == 0 && pending[1].cast<bool>()) records = co_await self.attr("read_messages")();
  } else {
    records = co_await self.attr("read_messages")();
  }
  co_await handle_batch(self, records);
  co_return py::none();
}

nuvra::Task start(py::object self) {
  co_await self.attr("connect")();
  co_await self.attr("create_consumer_group")();
  self.attr("_is_running") = true;
  self.attr("_recover_pending") = true;
  self.attr("_pending_cursor") = "0-0";
  self.attr("_read_failures") = 0;
  log(kDebug, "%s", "Started event processing for consumer '" + py::str(self.attr("consumer_name")).cast<std::string>() + "'");
  std::exception_ptr escaped;
  try {
    self.attr("_start_cleanup_thread")();
    while (self.attr("_is_running").cast<bool>()) {
      std::string failure;
      try {
        co_await run_cycle(self);
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        failure = py::str(e.value()).cast<std::string>();
        if (failure.empty()) failure = " ";
      }
      if (!failure.empty()) {
        log(kError, "%s", "Error in event processing loop: " + failure);
        self.attr("_recover_pending") = true;
        co_await asyncio_sleep(1.0);
      } else if (const double pause = read_backoff(self.attr("_read_failures").cast<long>()); pause > 0) {
        co_await asyncio_sleep(pause);
      }
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  // Whatever ended the loop (stop, an error, cancellation), the processor is no longer running.
  self.attr("_is_running") = false;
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
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  py::object thread = self.attr("_cleanup_thread");
  if (!thread.is_none() && thread.attr("is_alive")().cast<bool>()) thread.attr("join")(5.0);
}

nuvra::Task stop(py::object self) {
  self.attr("_is_running") = false;
  log(kDebug, "%s", "Stopped event processing for consumer '" + py::str(self.attr("consumer_name")).cast<std::string>() + "'");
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
