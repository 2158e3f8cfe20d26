// The read/write target: exchanges simulator messages with a peer over two Redis streams, from an
// event loop of its own on a daemon thread. One request costs one XREADGROUP, one XACK and one XADD.
#include <cstdint>
#include <optional>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/closing.h"
#include "runtime/consumer_names.h"
#include "runtime/member_text.h"
#include "runtime/module.h"
#include "runtime/secrets.h"
#include "runtime/urls.h"
#include "runtime/stream_recovery.h"
#include "runtime/streams.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace {

constexpr const char* kDefaultRedisUrl = "redis://localhost:6379";
constexpr double kJoinTimeout = 5.0;

py::module_* g_module = nullptr;  // leaked with the module

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.targets.iodock");
  return l;
}

std::string id_of(py::handle self) { return nuvra::str_text(self.attr("id")); }
std::string url_of(py::handle self) { return nuvra::str_text(self.attr("read_destination").attr("redis_url")); }

void info(py::handle self, const std::string& text) { log().info(nuvra::prefixed(id_of(self), text)); }
void error(py::handle self, const std::string& text) { log().error(nuvra::prefixed(id_of(self), text)); }
void debug(py::handle self, const std::string& text) {
  if (log().enabled(10)) log().debug(nuvra::prefixed(id_of(self), text));
}

// An error's text with the password of `url` masked, for log lines; bounded, as it may quote an entry.
std::string error_text(const std::string& url, const py::error_already_set& e) {
  return nuvra::echo_text(nuvra::mask_url_password_in(url, nuvra::str_text(e.value())));
}
using nuvra::is_ordinary;

py::object sim_status(const char* member) {
  return nuvra::import("nuvra_core.networking.phaselist", "SimStatus").attr(member);
}


py::object sleep(double seconds) { return nuvra::import("asyncio", "sleep")(seconds); }

py::str env_redis_url() {
  py::object value = nuvra::import("os", "environ").attr("get")("NUVRA_REDIS_URL");
  return value.is_none() ? py::str(kDefaultRedisUrl) : py::str(value);
}

// ---- destinations ---------------------------------------------------------------------------

void init_destination(py::object self, py::object redis_url, py::object read_topic, py::object write_topic,
                      py::object consumer_group, py::object consumer_name) {
  nuvra::require_instance(redis_url, &PyUnicode_Type, "redis_url");
  nuvra::require_instance(read_topic, &PyUnicode_Type, "read_topic");
  nuvra::require_instance(write_topic, &PyUnicode_Type, "write_topic");
  nuvra::require_instance(consumer_group, &PyUnicode_Type, "consumer_group");
  nuvra::require_instance_or_none(consumer_name, &PyUnicode_Type, "consumer_name");
  // Each names the server, a stream, the group or the consumer in every request.
  nuvra::name_text(redis_url, "redis_url");
  nuvra::name_text(read_topic, "read_topic");
  nuvra::name_text(write_topic, "write_topic");
  nuvra::name_text(consumer_group, "consumer_group");
  if (!consumer_name.is_none()) nuvra::name_text(consumer_name, "consumer_name");
  self.attr("redis_url") = redis_url;
  self.attr("read_topic") = read_topic;
  self.attr("write_topic") = write_topic;
  self.attr("consumer_group") = consumer_group;
  const bool named = PyUnicode_Check(consumer_name.ptr()) && PyUnicode_GET_LENGTH(consumer_name.ptr()) > 0;
  if (named) {
    self.attr("consumer_name") = consumer_name;
  } else {
    nuvra::give_consumer_name(self);
  }
}

py::object default_destination(py::object self, const char* read_suffix, const char* write_suffix,
                               const char* group_suffix, const char* consumer_suffix) {
  const std::string base = "sim-" + id_of(self);
  return g_module->attr("ReadWriteDestination")(env_redis_url(), base + read_suffix, base + write_suffix,
                                                base + group_suffix, base + consumer_suffix);
}

// ---- construction, accessors, availability --------------------------------------------------

void init_target(py::object self, py::object id, py::object config, py::object port, py::object read_destination,
                 py::object write_destination) {
  nuvra::require_instance(id, &PyUnicode_Type, "id");
  nuvra::name_text(id, "id");  // it names the default streams
  const long port_number = nuvra::whole_number(port, "port");
  py::object destination_type = g_module->attr("ReadWriteDestination");
  for (auto [value, name] : {std::pair{read_destination, "read_destination"}, {write_destination, "write_destination"}})
    nuvra::require_instance_or_none(value, destination_type, name);
  py::object strategy = nuvra::import("nuvra_core.networking.strategy", "SimStrategy");
  strategy.attr("__init__")(self);
  self.attr("id") = id;
  self.attr("config") = config;
  self.attr("port") = port_number;
  if (read_destination.is_none()) read_destination = self.attr("_create_default_read_destination")();
  if (write_destination.is_none()) write_destination = self.attr("_create_default_write_destination")();
  self.attr("read_destination") = read_destination;
  self.attr("write_destination") = write_destination;
  self.attr("redis_client") = py::none();
  self.attr("sync_redis_client") = py::none();
  self.attr("_event_loop") = py::none();
  self.attr("_event_thread") = py::none();
  self.attr("_is_running") = false;
  self.attr("_stop_requested") = false;
  self.attr("_status") = sim_status("SIM_INITIALIZING");
  self.attr("_read_states") = py::dict();
}

void set_status(py::object self, py::object status) {
  self.attr("_status") = status;
  debug(self, "Status changed to " + nuvra::member_text(status));
}

bool ensure_is_available() {
  py::str url = env_redis_url();
  const std::string url_text = nuvra::str_text(url);
  try {
    nuvra::Closing client(g_module->attr("redis").attr("from_url")(url));
    client.attr("ping")();
    client.close();
    log().info("Redis is available at " + nuvra::redacted_url(url_text));
    return true;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    const std::string message = "Redis is not available: " + error_text(url_text, e);
    log().error(message);
    nuvra::plain_error_during(e, message);
  }
}

// ---- connection and consumer groups ---------------------------------------------------------

nuvra::Task connect_async(py::object self) {
  const std::string url = url_of(self);
  std::string failure;
  try {
    py::object client = g_module->attr("aioredis").attr("from_url")(self.attr("read_destination").attr("redis_url"));
    self.attr("redis_client") = client;
    co_await client.attr("ping")();
  } catch (py::error_already_set& e) {
    if (is_ordinary(e)) error(self, "Failed to connect to Redis: " + error_text(url, e));
    throw;
  }
  info(self, "Connected to Redis at " + nuvra::redacted_url(url));
  co_return py::none();
}

void connect_sync(py::object self) {
  const std::string url = url_of(self);
  try {
    py::object client = g_module->attr("redis").attr("from_url")(self.attr("read_destination").attr("redis_url"));
    self.attr("sync_redis_client") = client;
    client.attr("ping")();
  } catch (py::error_already_set& e) {
    if (is_ordinary(e)) error(self, "Failed to connect to Redis (sync): " + error_text(url, e));
    throw;
  }
  info(self, "Connected to Redis (sync) at " + nuvra::redacted_url(url));
}

nuvra::Task disconnect(py::object self) {
  py::object client = self.attr("redis_client");
  if (client.is_none()) co_return py::none();
  co_await client.attr("aclose")();
  debug(self, "Disconnected from Redis");
  co_return py::none();
}

nuvra::Task create_consumer_group(py::object self, py::object destination) {
  py::object group = destination.attr("consumer_group"), topic = destination.attr("read_topic");
  bool exists = false;
  try {
    co_await self.attr("redis_client").attr("xgroup_create")(topic, group, "id"_a = "0", "mkstream"_a = true);
  } catch (py::error_already_set& e) {
    if (!nuvra::is_busygroup(e)) throw;
    exists = true;
  }
  const std::string g = nuvra::str_text(group);
  if (exists) {
    debug(self, "Consumer group '" + g + "' already exists");
  } else {
    info(self, "Created consumer group '" + g + "' for topic '" + nuvra::str_text(topic) + "'");
  }
  co_return py::none();
}

// ---- reading and writing entries ------------------------------------------------------------

struct Keys {
  py::str message_id{"message_id"}, timestamp{"timestamp"}, data{"data"}, correlation{"correlation_id"},
      topic{"topic"}, gt{">"};
  py::bytes data_field{"data"}, timestamp_field{"timestamp"}, correlation_field{"correlation_id"};
  py::object time_fn = py::module_::import("time").attr("time");
};
const Keys& keys() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Keys> store;
  return store.call_once_and_store_result([] { return Keys(); }).get_stored();
}

py::dict read_record(py::handle entry_id, py::handle fields, py::handle stream) {
  const Keys& k = keys();
  nuvra::EntryFields parsed = nuvra::parse_entry_fields(fields);
  py::dict record;
  record[k.message_id] = nuvra::decode_text(entry_id);
  record[k.timestamp] = py::float_(parsed.timestamp);
  record[k.data] = parsed.data;
  record[k.correlation] = parsed.correlation_id;
  record[k.topic] = nuvra::decode_text(stream);
  return record;
}

// What reading one destination carries from read to read: its sweep for entries left pending
// (a target stopped between a read and its acknowledgement) and the backoff while Redis is away.
struct ReadState {
  nuvra::ClaimSchedule sweep;
  nuvra::ReadBackoff backoff;
  double pause = 0.0;  // before the next read, after this one failed
};

ReadState& state_of(py::handle self, py::handle destination) {
  py::dict states = self.attr("_read_states");
  py::tuple key = py::make_tuple(destination.attr("read_topic"), destination.attr("consumer_group"),
                                 destination.attr("consumer_name"));
  if (!states.contains(key)) {
    auto* state = new ReadState{nuvra::ClaimSchedule(nuvra::claim_idle_ms()),
                                nuvra::ReadBackoff(log().object(), "stream '" + nuvra::echo_text(key[0]) + "' of [" +
                                                                       id_of(self) + "]")};
    states[key] = py::capsule(state, [](void* p) { delete static_cast<ReadState*>(p); });
  }
  return *static_cast<ReadState*>(py::capsule(states[key]).get_pointer());
}

nuvra::StreamGroup group_of(py::handle self, py::handle destination) {
  return {self.attr("redis_client"), destination.attr("read_topic"), destination.attr("consumer_group"),
          destination.attr("consumer_name"), log().object()};
}

// The first entry that decodes, acknowledged; those that do not are acknowledged after their
// error line, at no cost beyond their own.
nuvra::Task take_entry(py::object self, py::object destination, py::object stream, py::object entries) {
  if (entries.is_none()) co_return py::none();
  py::object client = self.attr("redis_client");
  for (py::handle entry : entries) {
    py::object entry_id = entry[py::int_(0)];
    py::object record;
    std::string bad;
    try {
      record = read_record(entry_id, entry[py::int_(1)], stream);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      bad = nuvra::echo_text(e.value());
    }
    // Acknowledged at once: delivery is at most once, and an undecodable entry is dropped.
    co_await client.attr("xack")(destination.attr("read_topic"), destination.attr("consumer_group"), entry_id);
    if (!record) {
      error(self, "Error parsing message " + nuvra::str_text(nuvra::decode_text(entry_id)) + ": " + bad);
      continue;
    }
    co_return record;
  }
  co_return py::none();
}

nuvra::Task read_message(py::object self, py::object destination, py::object timeout) {
  const long block = nuvra::whole_number(timeout, "timeout");
  const Keys& k = keys();
  ReadState& state = state_of(self, destination);
  state.pause = 0.0;
  std::string failure;
  bool lost_group = false;
  try {
    if (self.attr("redis_client").is_none()) nuvra::runtime_error("Not connected to Redis");
    // Entries left pending past the threshold (read, never acknowledged) come before new ones.
    if (state.sweep.due()) {
      py::tuple page = co_await nuvra::claim_stale(group_of(self, destination), py::str(state.sweep.cursor()), 1,
                                                   state.sweep.idle_ms());
      state.sweep.page_read(nuvra::str_text(page[1]));
      py::object record = co_await take_entry(self, destination, destination.attr("read_topic"), page[0]);
      if (!record.is_none()) co_return record;
    }
    py::dict streams;
    streams[destination.attr("read_topic")] = k.gt;
    py::object reply = co_await self.attr("redis_client").attr("xreadgroup")(
        destination.attr("consumer_group"), destination.attr("consumer_name"), streams, "count"_a = 1,
        "block"_a = block);
    state.backoff.succeeded();
    if (reply.is_none() || py::len(reply) == 0) co_return py::none();
    for (py::handle pair : nuvra::stream_pairs(reply)) {
      py::object record = co_await take_entry(self, destination, py::reinterpret_borrow<py::object>(pair[py::int_(0)]),
                                              py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
      if (!record.is_none()) co_return record;
    }
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    lost_group = nuvra::is_nogroup(e);
    failure = error_text(url_of(self), e);
  }
  if (failure.empty()) co_return py::none();
  if (lost_group) {
    // Redis lost the stream or its group: both are made again, and what the peer wrote since is served.
    try {
      co_await nuvra::recreate_group(group_of(self, destination));
      co_return py::none();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      failure = error_text(url_of(self), e);
    }
  }
  // A reply lost with the connection may leave an entry delivered, never acknowledged.
  state.sweep.restart();
  state.pause = state.backoff.failed(failure);
  co_return py::none();
}

nuvra::Task write_message(py::object self, py::object destination, py::object data, py::object correlation_id) {
  nuvra::require_dict(data, "data");
  nuvra::require_instance_or_none(correlation_id, &PyUnicode_Type, "correlation_id");
  const Keys& k = keys();
  py::object topic = destination.attr("write_topic");
  py::object entry_id;
  try {
    py::dict fields;
    fields[k.data_field] = nuvra::plain_json(data);
    fields[k.timestamp_field] = py::bytes(nuvra::float_text(nuvra::float_argument(k.time_fn(), "clock")));
    if (PyUnicode_Check(correlation_id.ptr()) && PyUnicode_GET_LENGTH(correlation_id.ptr()) > 0)
      fields[k.correlation_field] = correlation_id;
    py::object client = self.attr("redis_client");
    if (client.is_none()) nuvra::runtime_error("Not connected to Redis");
    entry_id = nuvra::decode_text(co_await client.attr("xadd")(topic, fields));
  } catch (py::error_already_set& e) {
    if (is_ordinary(e)) error(self, "Error writing message: " + error_text(url_of(self), e));
    throw;
  }
  if (log().enabled(10))
    debug(self, "Wrote message " + nuvra::str_text(entry_id) + " to topic '" +
                    nuvra::str_text(topic) + "'");
  co_return entry_id;
}

// ---- event loop and life cycle --------------------------------------------------------------

nuvra::Task event_loop_main(py::object self) {
  static const nuvra::Name is_running("_is_running"), read("read_message"), process("process_message"),
      write("write_message"), read_dest("read_destination"), write_dest("write_destination");
  const Keys& k = keys();
  // Only a failed read pauses (the backoff); an empty read already waited, and a request that
  // fails costs no more than one that is answered.
  while (py::bool_(self.attr(is_running))) {
    double pause = 0.0;
    try {
      py::object message = co_await self.attr(read)(self.attr(read_dest));
      if (message.is_none()) {
        pause = state_of(self, self.attr(read_dest)).pause;
      } else {
        py::object reply = co_await self.attr(process)(message);
        if (!reply.is_none()) co_await self.attr(write)(self.attr(write_dest), reply, message[k.correlation]);
      }
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      error(self, "Error in event loop main: " + error_text(url_of(self), e));
    }
    if (pause > 0) co_await sleep(pause);
  }
  co_return py::none();
}

nuvra::Task async_start(py::object self) {
  std::optional<py::error_already_set> failure;
  bool started = false;
  try {
    // A restart reads the claim setting again; a wrong one stops the start here.
    nuvra::claim_idle_ms();
    self.attr("_read_states") = py::dict();
    nuvra::renew_consumer_name(self.attr("read_destination"));
    nuvra::renew_consumer_name(self.attr("write_destination"));
    co_await self.attr("_connect_async")();
    co_await self.attr("_create_consumer_group")(self.attr("read_destination"));
    co_await self.attr("_create_consumer_group")(self.attr("write_destination"));
    // A stop that came during start-up wins: nothing between this check and the flag yields.
    if (!py::bool_(self.attr("_stop_requested"))) {
      self.attr("_is_running") = true;
      started = true;
      self.attr("set_status")(sim_status("SIM_STARTED"));
      info(self, "Started read/write target");
      co_await self.attr("_event_loop_main")();
    }
  } catch (py::error_already_set& e) {
    failure = std::move(e);
  }
  self.attr("_is_running") = false;
  // The client is closed however start-up or the loop ended.
  if (failure) {
    try {
      co_await self.attr("_disconnect")();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
    }
    throw *failure;
  }
  // A stop leaves no idle consumer behind in the groups it read; what one holds waits to be claimed.
  if (!self.attr("redis_client").is_none())
    for (py::handle key : py::list(py::dict(self.attr("_read_states")).attr("keys")())) {
      nuvra::StreamGroup g(self.attr("redis_client"), key[py::int_(0)], key[py::int_(1)], key[py::int_(2)],
                           log().object());
      co_await nuvra::leave_group(g);
    }
  co_await self.attr("_disconnect")();
  (void)started;
  co_return py::none();
}

void run_event_loop(py::object self) {
  py::object asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("new_event_loop")();
  self.attr("_event_loop") = loop;
  asyncio.attr("set_event_loop")(loop);
  try {
    nuvra::call_blocking(loop.attr("run_until_complete"), py::make_tuple(self.attr("_async_start")()));
  } catch (py::error_already_set& e) {
    loop.attr("close")();
    nuvra::rethrow_unless_ordinary(e);
    error(self, "Error in event loop: " + error_text(url_of(self), e));
    return;
  }
  loop.attr("close")();
}

void start_event_loop(py::object self) {
  py::object body = py::cpp_function([self]() { run_event_loop(self); });
  py::object thread = nuvra::import("threading", "Thread")("target"_a = body, "daemon"_a = true);
  self.attr("_event_thread") = thread;
  thread.attr("start")();
}

bool thread_alive(py::handle self) {
  py::object thread = self.attr("_event_thread");
  return !thread.is_none() && py::bool_(thread.attr("is_alive")());
}

void start(py::object self, py::object version) {
  nuvra::require_instance(version, &PyUnicode_Type, "version");
  if (thread_alive(self)) nuvra::runtime_error(nuvra::prefixed(id_of(self), "Read/write target is already running"));
  info(self, "Starting read/write target");
  self.attr("set_status")(sim_status("SIM_INITIALIZING"));
  self.attr("_stop_requested") = false;
  self.attr("_connect_sync")();
  self.attr("_start_event_loop")();
}

void stop(py::object self) {
  info(self, "Stopping read/write target");
  self.attr("_stop_requested") = true;
  self.attr("_is_running") = false;
  self.attr("set_status")(sim_status("SIM_STOPPING"));
  py::object sync_client = self.attr("sync_redis_client");
  if (!sync_client.is_none()) sync_client.attr("close")();
  if (thread_alive(self)) {
    py::object thread = self.attr("_event_thread");
    thread.attr("join")("timeout"_a = kJoinTimeout);
    if (py::bool_(thread.attr("is_alive")()))
      log().warning(nuvra::prefixed(id_of(self), "Event loop thread did not stop within 5.0 seconds"));
  }
  self.attr("set_status")(sim_status("SIM_STOPPED"));
  info(self, "Read/write target stopped");
}

void print_logs(py::object self) {
  info(self, "Logs for read/write target:");
  log().info("  Read topic: " + nuvra::str_text(self.attr("read_destination").attr("read_topic")));
  log().info("  Write topic: " + nuvra::str_text(self.attr("write_destination").attr("write_topic")));
  log().info("  Status: " + nuvra::member_text(self.attr("_status")));
  log().info(std::string("  Running: ") + (py::bool_(self.attr("_is_running")) ? "True" : "False"));
}

}  // namespace

NUVRA_MODULE(iodock, m) {
  g_module = new py::module_(m);
  m.doc() = "The read/write target: simulator messages exchanged with a peer over Redis Streams.";
  m.attr("logger") = log().object();
  m.attr("redis") = py::module_::import("redis");
  m.attr("aioredis") = py::module_::import("redis.asyncio");
  m.attr("SimStatus") = nuvra::import("nuvra_core.networking.phaselist", "SimStatus");
  m.attr("SimStrategy") = nuvra::import("nuvra_core.networking.strategy", "SimStrategy");
  m.attr("TrainerConfig") = nuvra::import("nuvra_core.config.drillsetup", "TrainerConfig");

  nuvra::Class(m, "ReadWriteDestination")
      .doc("One stream endpoint: the Redis URL, the stream read through a consumer group, and the stream written.")
      .init({"self", "redis_url: str", "read_topic: str", "write_topic: str",
             "consumer_group: str = 'nuvra-consumer-group'", "consumer_name: Optional[str] = None"},
            init_destination)
      .build();

  nuvra::Class c(m, "BaseReadWriteTarget", {m.attr("SimStrategy"), nuvra::import("abc", "ABC")});
  c.doc("Base of targets that serve a peer over Redis Streams from an event loop of their own.\n\n"
        "Requests are read one at a time from the read destination, handed to process_message, and "
        "the reply is written to the write destination with the request's correlation id. Delivery "
        "is at most once: an entry is acknowledged as soon as it is read.");
  c.init({"self", "id: str", "config: TrainerConfig", "port: int",
          "read_destination: Optional[ReadWriteDestination] = None",
          "write_destination: Optional[ReadWriteDestination] = None"},
         init_target)
      .method("_create_default_read_destination", {"self"},
              [](py::object self) { return default_destination(self, "-read", "-write", "-group", "-consumer"); })
      .method("_create_default_write_destination", {"self"},
              [](py::object self) {
                return default_destination(self, "-write", "-response", "-response-group", "-response-consumer");
              })
      .method("get_id", {"self"}, [](py::object self) -> py::object { return self.attr("id"); })
      .method("get_address", {"self"},
              [](py::object self) -> py::object { return self.attr("read_destination").attr("redis_url"); })
      .method("get_status", {"self"}, [](py::object self) -> py::object { return self.attr("_status"); })
      .method("set_status", {"self", "status: SimStatus"}, set_status)
      .method("get_status_ts", {"self"}, [](py::object) { return nuvra::import("time", "time")(); })
      .staticmethod("ensure_is_available", {}, ensure_is_available)
      .method("_connect_async", {"self"}, connect_async)
      .method("_connect_sync", {"self"}, connect_sync)
      .method("_disconnect", {"self"}, disconnect)
      .method("_create_consumer_group", {"self", "destination: ReadWriteDestination"}, create_consumer_group)
      .method("read_message", {"self", "destination: ReadWriteDestination", "timeout: int = 1000"}, read_message)
      .method("write_message",
              {"self", "destination: ReadWriteDestination", "data: Dict[str, Any]",
               "correlation_id: Optional[str] = None"},
              write_message)
      .method("_start_event_loop", {"self"}, start_event_loop)
      .method("_async_start", {"self"}, async_start)
      .method("_event_loop_main", {"self"}, event_loop_main);
  // Abstract, yet the base version exists for subclasses that delegate: it returns nothing.
  py::object base_process = nuvra::function(
      nuvra::FunctionSpec{.name = "process_message", .qualname = "BaseReadWriteTarget.process_message",
                          .module = m, .params = {"self", "message: Dict[str, Any]"},
                          .doc = "Handles one read message; returns the reply dictionary to write, or None."},
      [](py::object, py::object message) -> nuvra::Task {
        nuvra::require_dict(message, "message");
        co_return py::none();
      });
  c.attr("process_message", nuvra::import("abc", "abstractmethod")(base_process))
      .method("start", {"self", "version: str = 'latest'"}, start)
      .method("stop", {"self"}, stop)
      .method("print_logs", {"self"}, print_logs)
      .build();
}
