// Per-id workers (a daemon thread, event loop, client and group each), their idle clean-up and
// statistics. A worker whose thread has ended counts as gone: it is replaced, or swept.
#include <exception>

#include "nuvra_core/networking/tidecore.h"
#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/redis_replies.h"
#include "runtime/streams.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace tidecore {
namespace {

// A worker's read waits this long (ms) for a new entry, so that its stop is noticed soon.
constexpr long kWorkerBlockMs = 100;

// Holds a processor's re-entrant lock for a scope. A failed release is the scope's error when
// it ends normally; leaving by an error already, that first error goes on.
class LockHold {
 public:
  explicit LockHold(py::handle self)
      : lock_(self.attr("processor_lock")), unwinding_(std::uncaught_exceptions()) {
    lock_.attr("acquire")();
  }
  ~LockHold() noexcept(false) {
    try {
      lock_.attr("release")();
    } catch (py::error_already_set& e) {
      if (std::uncaught_exceptions() == unwinding_) throw;
      e.discard_as_unraisable("processor_lock");
    }
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  py::object lock_;
  int unwinding_;
};

double now() { return nuvra::float_argument(nuvra::import("time", "time")(), "clock"); }
// Idle ages are measured on the monotonic clock: a stepped wall clock neither reaps nor keeps a worker.
constexpr const char* kActiveAt = "_active_at";  // the monotonic twin of last_activity

bool thread_ended(py::handle record) {
  py::object thread = record.attr("thread");
  return !thread.is_none() && !nuvra::truth(thread.attr("is_alive")());
}

py::object detect_new_unique_id(py::object self, py::object message) {
  py::object unique_id = message.attr("unique_id");
  if (!non_empty_text(unique_id)) return py::none();
  LockHold hold(self);
  py::set seen = self.attr("unique_ids");
  if (seen.contains(unique_id)) return py::none();
  seen.add(unique_id);
  return unique_id;
}

nuvra::Task create_processor(py::object self, py::object unique_id) {
  nuvra::require_instance(unique_id, &PyUnicode_Type, "unique_id");
  LockHold hold(self);
  py::dict processors = self.attr("processors");
  const std::string id = nuvra::echo_text(unique_id);
  if (processors.contains(unique_id)) {
    if (!thread_ended(processors[unique_id])) {
      log(kDebug, "%s", "Processor for " + id + " already exists");
      co_return true;
    }
    log(kDebug, "%s", "Replacing ended processor for " + id);
    processors.attr("pop")(unique_id);
  }
  const std::string suffix = nuvra::str_text(nuvra::import("uuid", "uuid4")().attr("hex")).substr(0, 8);
  // The worker's consumer name goes to Redis with every read.
  const std::string name =
      nuvra::str_text(self.attr("consumer_name")) + "-" + nuvra::name_text(unique_id, "unique_id") + "-" + suffix;
  py::object record = module().attr("ProcessorInstance")(unique_id, name);
  try {
    py::object thread = nuvra::import("threading", "Thread")("target"_a = self.attr("_run_processor"),
                                                            "args"_a = py::make_tuple(record), "daemon"_a = true,
                                                            "name"_a = "processor-" + id);
    record.attr("thread") = thread;
    record.attr("is_running") = true;
    thread.attr("start")();
    processors[unique_id] = record;
    log(kDebug, "%s", "Created processor for unique ID: " + id);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log(kError, "%s", "Failed to create processor for " + id + ": " + error_text(self, e));
    // Forgotten, so a later entry of this id tries again.
    self.attr("unique_ids").attr("discard")(unique_id);
    co_return false;
  }
  co_return true;
}

void run_processor(py::object self, py::object record) {
  const std::string id = nuvra::echo_text(record.attr("unique_id"));
  log(kDebug, "%s", "Starting processor for unique ID: " + id);
  py::object loop;
  try {
    py::module_ asyncio = py::module_::import("asyncio");
    loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
    nuvra::import("threading", "current_thread")().attr("name") = "EventBase-" + id;
    nuvra::call_blocking(loop.attr("run_until_complete"), py::make_tuple(self.attr("_processor_main_loop")(record)));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) {
      record.attr("is_running") = false;
      throw;
    }
    log(kError, "%s", "Error in processor " + id + ": " + error_text(self, e));
  }
  if (loop) {
    try {
      loop.attr("close")();
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      log(kError, "%s", "Error closing loop for processor " + id + ": " + error_text(self, e));
    }
  }
  record.attr("is_running") = false;
  log(kDebug, "%s", "Processor for unique ID " + id + " stopped");
}

py::object streams_of(py::handle topic, const char* id) {
  py::dict streams;
  streams[topic] = id;
  return std::move(streams);
}

// The entries of a read reply, flattened, whether the client hands a list or a mapping.
py::list reply_entries(py::handle reply) {
  py::list out;
  if (reply.is_none()) return out;
  py::object pairs = PyDict_Check(reply.ptr()) ? py::object(reply.attr("items")()) : py::reinterpret_borrow<py::object>(reply);
  for (py::handle pair : pairs) {
    py::object entries = pair[py::int_(1)];
    if (entries.is_none()) continue;
    for (py::handle entry : entries) out.append(entry);
  }
  return out;
}

bool worker_running(py::handle self, py::handle record) {
  return nuvra::truth(record.attr("is_running")) && nuvra::truth(self.attr("_is_running"));
}

// One write of a worker: True once Redis took it, False when the worker stopped while Redis refused it.
nuvra::Task worker_write(py::object self, py::object record, py::object write) {
  std::string refusal;
  try {
    co_await write();
    co_return py::bool_(true);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e) || !nuvra::is_write_refused(e)) throw;
    refusal = nuvra::echo_text(nuvra::redis_reply(e.value()));
  }
  // Named: temporaries in a co_await expression are destroyed twice by some compilers.
  py::object running = py::cpp_function([self, record] { return worker_running(self, record); });
  std::string label = "replies of processor " + nuvra::echo_text(record.attr("unique_id"));
  py::object done = co_await retry_refused_as(label, write, running, refusal);
  co_return done;
}

nuvra::Task handle_worker_entry(py::object self, py::object record, py::object client, py::object group,
                                py::handle entry) {
  py::object topic = self.attr("input_topic");
  py::tuple pair(py::reinterpret_borrow<py::object>(entry));
  py::object raw_id = pair[0];
  std::string failure;
  try {
    py::object fields = pair[1];
    if (fields.is_none() || py::len(fields) == 0) nuvra::value_error("the entry no longer holds any field");
    nuvra::EntryFields f = nuvra::parse_entry_fields(fields);
    py::object entry_uid = f.unique_id.is_none() ? py::str("") : f.unique_id;
    if (!entry_uid.equal(record.attr("unique_id"))) {
      co_await client.attr("xack")(topic, group, raw_id);
      co_return py::none();
    }
    py::object message = module().attr("EventMessage")(nuvra::decode_text(raw_id), f.timestamp, f.data,
                                                       f.correlation_id, record.attr("unique_id"));
    py::object reply = co_await self.attr("_process_message_in_thread")(message, record);
    // Writes Redis refuses wait for it to take them; a worker stopped meanwhile leaves the entry pending.
    if (!reply.is_none() &&
        !nuvra::truth(co_await worker_write(self, record, partial()(self.attr("_publish_message_in_thread"), reply,
                                                                    "correlation_id"_a = message.attr("correlation_id"),
                                                                    "redis_client"_a = client))))
      co_return py::none();
    if (!nuvra::truth(co_await worker_write(self, record, partial()(client.attr("xack"), topic, group, raw_id))))
      co_return py::none();
    py::object counted = py::reinterpret_steal<py::object>(
        PyNumber_Add(py::object(record.attr("message_count")).ptr(), py::int_(1).ptr()));
    if (!counted) throw py::error_already_set();
    record.attr("message_count") = counted;
    record.attr("last_activity") = now();
    record.attr(kActiveAt) = monotonic();
  } catch (py::error_already_set& e) {
    // Redis away: the entry stays pending, and the worker's read backoff tells the outage once.
    if (!is_ordinary(e) || nuvra::is_outage(e)) throw;
    failure = nuvra::echo_text(error_text(self, e));
  }
  if (!failure.empty()) {
    log(kError, "%s", "Error processing message " + nuvra::str_text(nuvra::decode_text(raw_id)) + " in processor " +
                          nuvra::echo_text(record.attr("unique_id")) + ": " + failure);
    co_await client.attr("xack")(topic, group, raw_id);
  }
  co_return py::none();
}

// One read: this worker's own pending entries at start and after a failure, then those other
// workers of its group left pending past the threshold when a sweep is due, else new entries.
nuvra::Task worker_read(nuvra::StreamGroup g, nuvra::ClaimSchedule& schedule, bool& own_pending) {
  if (own_pending) {
    py::list own = reply_entries(
        co_await g.client.attr("xreadgroup")(g.group, g.consumer, streams_of(g.stream, "0"), "count"_a = 1));
    if (py::len(own) > 0) co_return co_await nuvra::drop_poison(g, own);
    own_pending = false;
  }
  if (schedule.due()) {
    // One at a time, as own pending entries: a claim counts a delivery of every entry it takes.
    py::tuple claimed = co_await nuvra::claim_stale(g, py::str(schedule.cursor()), 1, schedule.idle_ms());
    schedule.page_read(nuvra::str_text(claimed[1]));
    if (py::len(claimed[0]) > 0) co_return py::object(claimed[0]);
  }
  const long block = std::max(1L, std::min(kWorkerBlockMs, schedule.idle_ms() / 2));
  co_return reply_entries(co_await g.client.attr("xreadgroup")(g.group, g.consumer, streams_of(g.stream, ">"),
                                                               "count"_a = 1, "block"_a = block));
}


// A pause that ends early when the worker is stopped.
nuvra::Task worker_pause(py::object self, py::object record, double seconds) {
  for (double left = seconds; left > 0 && worker_running(self, record); left -= 0.1)
    co_await asyncio_sleep(std::min(left, 0.1));
  co_return py::none();
}

nuvra::Task worker_loop(py::object self, py::object record, nuvra::StreamGroup g, long claim_idle_ms) {
  const std::string id = nuvra::echo_text(record.attr("unique_id"));
  nuvra::ClaimSchedule schedule(claim_idle_ms);
  nuvra::ReadBackoff backoff(logger().object(), "messages in processor " + id);
  bool own_pending = true;
  while (worker_running(self, record)) {
    std::string failure;
    bool nogroup = false;
    try {
      py::list entries = co_await worker_read(g, schedule, own_pending);
      backoff.succeeded();
      for (py::handle entry : entries) co_await handle_worker_entry(self, record, g.client, g.group, entry);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      nogroup = nuvra::is_nogroup(e);
      failure = error_text(self, e);
      if (failure.empty()) failure = " ";
    }
    if (failure.empty()) continue;
    own_pending = true;
    schedule.restart();
    if (nogroup) {
      try {
        co_await nuvra::recreate_group(g);
        continue;
      } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        failure = error_text(self, e);
      }
    }
    co_await worker_pause(self, record, backoff.failed(failure));
  }
  co_return py::none();
}

nuvra::Task processor_main_loop(py::object self, py::object record) {
  const std::string id = nuvra::echo_text(record.attr("unique_id"));
  py::object client;
  std::exception_ptr escaped;
  try {
    const long claim_idle_ms = nuvra::claim_idle_ms();
    client = redis_module().attr("from_url")(self.attr("redis_url"));
    co_await client.attr("ping")();
    log(kDebug, "%s", "Processor " + id + " connected to Redis");
    py::object group =
        py::str(nuvra::str_text(self.attr("consumer_group")) + "-" + nuvra::str_text(record.attr("unique_id")));
    try {
      co_await client.attr("xgroup_create")(self.attr("input_topic"), group, "id"_a = "0", "mkstream"_a = true);
    } catch (py::error_already_set& e) {
      if (!is_busygroup(e)) throw;
    }
    // Named: a braced temporary in a co_await expression is destroyed twice by some compilers.
    nuvra::StreamGroup g{client, self.attr("input_topic"), group, record.attr("consumer_name"), logger().object()};
    co_await worker_loop(self, record, g, claim_idle_ms);
    co_await nuvra::leave_group(g);
  } catch (...) {
    nuvra::park_if_thread_exit();
    escaped = std::current_exception();
  }
  if (client) {
    std::string failure;
    try {
      co_await client.attr(nuvra::has_attr(client, "aclose") ? "aclose" : "close")();
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      failure = error_text(self, e);
    }
    if (!failure.empty()) log(kError, "%s", "Error closing Redis client for processor " + id + ": " + failure);
  }
  if (escaped) std::rethrow_exception(escaped);
  co_return py::none();
}

nuvra::Task process_message_in_thread(py::object, py::object event_msg, py::object record) {
  py::dict reply;
  reply["processed"] = true;
  reply["message_id"] = py::str(event_msg.attr("message_id"));
  reply["unique_id"] = event_msg.attr("unique_id");
  reply["original_data"] = event_msg.attr("data");
  reply["timestamp"] = now();
  reply["processor"] = record.attr("consumer_name");
  co_return reply;
}

nuvra::Task publish_message_in_thread(py::object self, py::object data, py::object correlation_id,
                                      py::object redis_client) {
  nuvra::require_instance_or_none(correlation_id, &PyUnicode_Type, "correlation_id");
  if (!redis_client || !py::bool_(redis_client)) co_return py::str("");
  // Workers never write "unique_id".
  py::dict fields = nuvra::envelope_fields(data, correlation_id, py::none());
  co_await redis_client.attr("xadd")(self.attr("output_topic"), fields);
  co_return py::none();
}

void stop_processor(py::object self, py::object unique_id) {
  nuvra::require_instance(unique_id, &PyUnicode_Type, "unique_id");
  LockHold hold(self);
  py::dict processors = self.attr("processors");
  if (!processors.contains(unique_id)) return;
  py::object record = processors[unique_id];
  record.attr("is_running") = false;
  py::object thread = record.attr("thread");
  if (!thread.is_none() && nuvra::truth(thread.attr("is_alive")())) thread.attr("join")(5.0);
  processors.attr("pop")(unique_id, py::none());
  self.attr("unique_ids").attr("discard")(unique_id);
  log(kDebug, "%s", "Stopped processor for unique ID: " + nuvra::echo_text(unique_id));
}

void cleanup_idle_processors(py::object self) {
  const double current = monotonic();
  LockHold hold(self);
  const double timeout = nuvra::float_argument(self.attr("processor_idle_timeout"), "processor_idle_timeout");
  py::list idle, ended;
  for (auto item : py::dict(self.attr("processors"))) {
    py::handle record = item.second;
    if (thread_ended(record)) {
      ended.append(item.first);
      continue;
    }
    py::object last = nuvra::attr_or(record, kActiveAt, py::none());
    if (last.is_none()) continue;
    if (current - nuvra::float_argument(last, kActiveAt) > timeout) idle.append(item.first);
  }
  for (py::handle id : ended) {
    log(kDebug, "%s", "Cleaning up ended processor for unique ID: " + nuvra::echo_text(id));
    self.attr("_stop_processor")(id);
  }
  for (py::handle id : idle) {
    log(kDebug, "%s", "Cleaning up idle processor for unique ID: " + nuvra::echo_text(id));
    self.attr("_stop_processor")(id);
  }
}

void cleanup_loop(py::object self) {
  py::object sleep = nuvra::import("time", "sleep");
  while (nuvra::truth(self.attr("_is_running"))) {
    try {
      self.attr("_cleanup_idle_processors")();
      nuvra::call_blocking(sleep, py::make_tuple(1.0));
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      log(kError, "%s", "Error in cleanup thread: " + nuvra::echo_text(e.value()));
      nuvra::call_blocking(sleep, py::make_tuple(1.0));
    }
  }
}

void start_cleanup_thread(py::object self) {
  py::cpp_function target([self] { cleanup_loop(self); });
  py::object thread = nuvra::import("threading", "Thread")("target"_a = target, "daemon"_a = true);
  self.attr("_cleanup_thread") = thread;
  thread.attr("start")();
}

py::dict get_processor_stats(py::object self) {
  LockHold hold(self);
  py::dict processors = self.attr("processors");
  py::dict details;
  for (auto item : processors) {
    py::handle record = item.second;
    py::dict d;
    d["is_running"] = record.attr("is_running");
    d["message_count"] = record.attr("message_count");
    d["last_activity"] = record.attr("last_activity");
    d["consumer_name"] = record.attr("consumer_name");
    details[item.first] = d;
  }
  py::dict stats;
  stats["total_processors"] = py::len(processors);
  stats["unique_ids"] = py::list(self.attr("unique_ids"));
  stats["processor_details"] = details;
  return stats;
}

}  // namespace

void add_workers(nuvra::Class& c) {
  c.method("_detect_new_unique_id", {"self", "message: EventMessage"}, detect_new_unique_id)
      .method("_create_processor_for_unique_id", {"self", "unique_id: str"}, create_processor)
      .method("_run_processor", {"self", "processor: ProcessorInstance"}, run_processor)
      .method("_processor_main_loop", {"self", "processor: ProcessorInstance"}, processor_main_loop)
      .method("_cleanup_idle_processors", {"self"}, cleanup_idle_processors)
      .method("_stop_processor", {"self", "unique_id: str"}, stop_processor)
      .method("_start_cleanup_thread", {"self"}, start_cleanup_thread)
      .method("get_processor_stats", {"self"}, get_processor_stats)
      .method("_process_message_in_thread", {"self", "event_msg: EventMessage", "processor: ProcessorInstance"},
              process_message_in_thread)
      .method("_publish_message_in_thread",
              {"self", "data: Dict[str, Any]", "correlation_id: Optional[str] = None", "redis_client=None"},
              publish_message_in_thread);
}

}  // namespace tidecore
