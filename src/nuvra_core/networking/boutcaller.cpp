// nuvra_core.networking.boutcaller: an inference node's side of the pause/resume handshake with
// the episode manager, over the pause, resume and statistics streams.
#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/secrets.h"
#include "runtime/stdlog.h"
#include "runtime/stream_recovery.h"
#include "runtime/streams.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace {

py::module_* g_module = nullptr;  // leaked with the module

const nuvra::StdLogger& logger() {
  static const nuvra::StdLogger l("nuvra_core.networking.boutcaller");
  return l;
}
void info(const std::string& text) { logger().log(nuvra::StdLogger::kInfo, "%s", text); }
void error(const std::string& text) { logger().log(nuvra::StdLogger::kError, "%s", text); }

void text_arg(py::handle v, const char* name) { nuvra::require_type(v, &PyUnicode_Type, name); }
// A str that names something sent on (a client, a stream): refused when UTF-8 cannot carry it.
void name_arg(py::handle v, const char* name) {
  text_arg(v, name);
  nuvra::name_text(v, name);
}
void optional_name_arg(py::handle v, const char* name) {
  if (!v.is_none()) name_arg(v, name);
}

std::string error_text(py::handle self, const py::error_already_set& e) {
  // Bounded: an error may quote the entry that caused it.
  return nuvra::echo_text(
      nuvra::mask_url_password_in(nuvra::str_text(self.attr("redis_url")), nuvra::str_text(e.value())));
}

void require_connected(py::handle self) {
  if (!nuvra::truth(self.attr("_connected"))) nuvra::runtime_error("Client not connected");
}

double loop_clock() {
  return nuvra::float_argument(nuvra::import("asyncio", "get_running_loop")().attr("time")(), "clock");
}

// An entry of the handshake: "data" (standard JSON), "timestamp" (loop clock), "correlation_id".
py::dict handshake_entry(py::dict payload, const std::string& correlation_id) {
  py::dict fields;
  fields["data"] = nuvra::import("json", "dumps")(payload);
  fields["timestamp"] = nuvra::float_text(loop_clock());
  fields["correlation_id"] = correlation_id;
  return fields;
}

void init_client(py::object self, py::object client_id, py::object redis_url, py::object pause_topic,
                 py::object resume_topic) {
  name_arg(client_id, "client_id");
  name_arg(redis_url, "redis_url");
  name_arg(pause_topic, "pause_topic");
  name_arg(resume_topic, "resume_topic");
  self.attr("client_id") = client_id;
  self.attr("redis_url") = redis_url;
  self.attr("pause_topic") = pause_topic;
  self.attr("resume_topic") = resume_topic;
  self.attr("_redis_client") = py::none();
  self.attr("_connected") = false;
}

nuvra::Task close_client(py::object client) {
  co_await client.attr(nuvra::has_attr(client, "aclose") ? "aclose" : "close")();
  co_return py::none();
}

nuvra::Task connect(py::object self) {
  if (!nuvra::truth(g_module->attr("REDIS_AVAILABLE")))
    nuvra::raise(PyExc_ImportError, "redis package not available. Install with: pip install redis");
  std::string failure;
  try {
    // A repeated connect closes the client it replaces.
    py::object previous = self.attr("_redis_client");
    if (!previous.is_none()) {
      self.attr("_redis_client") = py::none();
      try {
        co_await close_client(previous);
      } catch (py::error_already_set& e) {
        nuvra::rethrow_unless_ordinary(e);
      }
    }
    py::object client = g_module->attr("redis").attr("from_url")(self.attr("redis_url"));
    self.attr("_redis_client") = client;
    co_await client.attr("ping")();
    self.attr("_connected") = true;
    info("Episode manager client " + nuvra::str_text(self.attr("client_id")) + " connected to Redis");
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(self, e);
    if (failure.empty()) failure = " ";
    error("Failed to connect episode manager client to Redis: " + failure);
    throw;
  }
  co_return py::none();
}

nuvra::Task disconnect(py::object self) {
  py::object client = self.attr("_redis_client");
  if (client.is_none()) co_return py::none();
  // First: a listener whose read the close breaks sees it was asked to stop, not an outage.
  self.attr("_connected") = false;
  co_await close_client(client);
  info("Episode manager client " + nuvra::str_text(self.attr("client_id")) + " disconnected from Redis");
  co_return py::none();
}

nuvra::Task send_resume_acknowledgment(py::object self, py::object episode_id, py::object episode_manager_id) {
  name_arg(episode_id, "episode_id");
  optional_name_arg(episode_manager_id, "episode_manager_id");
  require_connected(self);
  std::string failure;
  try {
    const std::string client_id = nuvra::str_text(self.attr("client_id"));
    py::dict payload;
    payload["episode_id"] = episode_id;
    payload["inference_node_id"] = self.attr("client_id");
    payload["episode_manager_id"] = episode_manager_id;
    payload["timestamp"] = loop_clock();
    payload["message"] = "Resume acknowledgment from " + client_id;
    py::dict fields = handshake_entry(payload, "resume-ack-" + nuvra::str_text(episode_id) + "-" + client_id);
    co_await self.attr("_redis_client").attr("xadd")(self.attr("resume_topic"), fields);
    info("Sent resume acknowledgment for episode " + nuvra::echo_text(episode_id));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(self, e);
    if (failure.empty()) failure = " ";
  }
  if (!failure.empty()) {
    error("Failed to send resume acknowledgment: " + failure);
    co_return false;
  }
  co_return true;
}

nuvra::Task get_episode_manager_stats(py::object self, py::object episode_manager_id, py::object stats_topic) {
  name_arg(episode_manager_id, "episode_manager_id");
  name_arg(stats_topic, "stats_topic");
  require_connected(self);
  std::string failure;
  try {
    py::dict payload;
    payload["request_type"] = "get_stats";
    payload["episode_manager_id"] = episode_manager_id;
    payload["client_id"] = self.attr("client_id");
    payload["timestamp"] = loop_clock();
    py::dict fields = handshake_entry(payload, "stats-request-" + nuvra::str_text(self.attr("client_id")));
    co_await self.attr("_redis_client").attr("xadd")(stats_topic, fields);
    info("Requested stats from episode manager " + nuvra::str_text(episode_manager_id));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(self, e);
    if (failure.empty()) failure = " ";
  }
  if (!failure.empty()) {
    error("Failed to request episode manager stats: " + failure);
    co_return py::none();
  }
  co_return true;
}

nuvra::StreamGroup group_of(py::handle self, py::handle group, const std::string& consumer) {
  return {self.attr("_redis_client"), self.attr("pause_topic"), py::reinterpret_borrow<py::object>(group),
          py::str(consumer), logger().object()};
}

// One pause entry: the callback, then the acknowledgement; a failure is logged and the entry
// acknowledged all the same (a second failure reaches the read guard).
nuvra::Task handle_pause_entry(py::object self, py::object callback, py::object group, py::object entry) {
  py::object topic = self.attr("pause_topic");
  py::object client = self.attr("_redis_client");
  py::object entry_id = entry[py::int_(0)];
  std::string failure;
  try {
    py::object fields = entry[py::int_(1)];
    py::object raw = fields.is_none() ? py::object(py::none()) : fields.attr("get")(py::bytes("data"));
    if (raw.is_none() && !fields.is_none()) raw = fields.attr("get")("data");
    if (raw.is_none()) raw = py::str("{}");
    py::object decoded = nuvra::parse_json(PyBytes_Check(raw.ptr()) ? raw : py::object(nuvra::decode_text(raw)));
    co_await callback(decoded);
    co_await client.attr("xack")(topic, group, entry_id);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = error_text(self, e);
    if (failure.empty()) failure = " ";
  }
  // A failure because the client was disconnected meanwhile is the stop, not the entry's fault: the
  // entry stays pending for the next listener.
  if (!failure.empty() && nuvra::truth(self.attr("_connected"))) {
    error("Error processing pause message: " + failure);
    co_await client.attr("xack")(topic, group, entry_id);
  }
  co_return py::none();
}

nuvra::Task handle_pause_entries(py::object self, py::object callback, py::object group, py::object entries) {
  if (entries.is_none()) co_return py::none();
  for (py::handle entry : entries)
    co_await handle_pause_entry(self, callback, group, py::reinterpret_borrow<py::object>(entry));
  co_return py::none();
}

// One pass: pause entries other listeners of the group left pending past the threshold when a
// sweep is due, then new ones.
nuvra::Task listen_once(py::object self, py::object callback, py::object group, const std::string& consumer,
                        nuvra::ClaimSchedule& sweep) {
  py::object topic = self.attr("pause_topic");
  if (sweep.due()) {
    py::tuple page = co_await nuvra::claim_stale(group_of(self, group, consumer), py::str(sweep.cursor()), 10,
                                                 sweep.idle_ms());
    sweep.page_read(nuvra::str_text(page[1]));
    co_await handle_pause_entries(self, callback, group, page[0]);
  }
  py::dict streams;
  streams[topic] = ">";
  py::object reply =
      co_await self.attr("_redis_client").attr("xreadgroup")(group, consumer, streams, "count"_a = 1, "block"_a = 1000);
  for (py::handle pair : nuvra::stream_pairs(reply))
    co_await handle_pause_entries(self, callback, group, py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
  co_return py::none();
}

nuvra::Task listen_for_pause_messages(py::object self, py::object callback, py::object consumer_group) {
  name_arg(consumer_group, "consumer_group");
  require_connected(self);
  try {
    py::object client = self.attr("_redis_client");
    py::object topic = self.attr("pause_topic");
    try {
      co_await client.attr("xgroup_create")(topic, consumer_group, "id"_a = "0", "mkstream"_a = true);
    } catch (py::error_already_set& e) {
      if (!nuvra::is_busygroup(e)) throw;
    }
    info("Listening for pause messages on topic " + nuvra::str_text(topic));
    const std::string consumer = nuvra::str_text(self.attr("client_id")) + "-consumer";
    nuvra::ClaimSchedule sweep(nuvra::claim_idle_ms());
    nuvra::ReadBackoff backoff(logger().object(), "pause messages of " + nuvra::echo_text(self.attr("client_id")));
    while (nuvra::truth(self.attr("_connected"))) {
      std::string failure;
      bool lost_group = false;
      try {
        co_await listen_once(self, callback, consumer_group, consumer, sweep);
        backoff.succeeded();
      } catch (py::error_already_set& e) {
        nuvra::rethrow_unless_ordinary(e);
        failure = error_text(self, e);
        if (failure.empty()) failure = " ";
        lost_group = nuvra::is_nogroup(e);
      }
      if (failure.empty() || !nuvra::truth(self.attr("_connected"))) continue;
      if (lost_group) {
        // Redis lost the stream or the group: made again, and pauses written since are served.
        try {
          co_await nuvra::recreate_group(group_of(self, consumer_group, consumer));
          continue;
        } catch (py::error_already_set& e) {
          nuvra::rethrow_unless_ordinary(e);
          failure = error_text(self, e);
        }
      }
      sweep.restart();
      co_await nuvra::import("asyncio", "sleep")(backoff.failed(failure));
    }
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    error("Error in pause message listener: " + error_text(self, e));
    throw;
  }
  co_return py::none();
}

nuvra::Task handle_pause_message(py::object self, py::object pause_data) {
  nuvra::require_dict(pause_data, "pause_data");
  const std::string node = nuvra::str_text(self.attr("inference_node_id"));
  std::string failure;
  try {
    py::object episode_id = pause_data.attr("get")("episode_id");
    py::object manager_id = pause_data.attr("get")("episode_manager_id");
    info("Inference node " + node + " received pause for episode " + nuvra::echo_text(episode_id));
    co_await nuvra::import("asyncio", "sleep")(1.0);
    co_await self.attr("send_resume_acknowledgment")(episode_id, manager_id);
    info("Inference node " + node + " completed policy update for episode " + nuvra::echo_text(episode_id));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    failure = nuvra::echo_text(e.value());
    if (failure.empty()) failure = " ";
  }
  if (!failure.empty()) error("Error handling pause message in inference node " + node + ": " + failure);
  co_return py::none();
}

nuvra::Task start_pause_listener(py::object self) {
  co_await self.attr("listen_for_pause_messages")(self.attr("handle_pause_message"));
  co_return py::none();
}

}  // namespace

NUVRA_MODULE(boutcaller, m) {
  g_module = new py::module_(m);
  m.doc() = "Clients of the pause/resume handshake between inference nodes and the episode manager.";
  m.attr("logger") = logger().object();
  try {
    m.attr("redis") = py::module_::import("redis.asyncio");
    m.attr("REDIS_AVAILABLE") = true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("redis") = py::none();
    m.attr("REDIS_AVAILABLE") = false;
  }
  py::object base =
      nuvra::Class(m, "EpisodeManagerClient")
          .doc("Listens for pause messages, acknowledges resumption and requests episode-manager statistics.")
          .init({"self", "client_id: str", "redis_url: str = 'redis://localhost:6379'",
                 "pause_topic: str = 'nuvra.pause'", "resume_topic: str = 'nuvra.resume'"},
                init_client)
          .method("connect", {"self"}, connect)
          .method("disconnect", {"self"}, disconnect)
          .method("send_resume_acknowledgment", {"self", "episode_id: str", "episode_manager_id: Optional[str] = None"},
                  send_resume_acknowledgment)
          .method("listen_for_pause_messages",
                  {"self", "callback", "consumer_group: str = 'nuvra-inference-client-group'"},
                  listen_for_pause_messages)
          .method("get_episode_manager_stats",
                  {"self", "episode_manager_id: str", "stats_topic: str = 'nuvra.episode_manager.stats'"},
                  get_episode_manager_stats)
          .method("get_client_id", {"self"}, [](py::object self) { return self.attr("client_id"); })
          .method("is_connected", {"self"}, [](py::object self) { return self.attr("_connected"); })
          .build();
  nuvra::Class(m, "InferenceNodeClient", {base})
      .doc("An inference node: answers each pause, after the policy update, with a resume acknowledgement.")
      .init({"self", "inference_node_id: str", "redis_url: str = 'redis://localhost:6379'",
             "pause_topic: str = 'nuvra.pause'", "resume_topic: str = 'nuvra.resume'"},
            [base](py::object self, py::object node_id, py::object redis_url, py::object pause_topic,
                   py::object resume_topic) {
              name_arg(node_id, "inference_node_id");
              base.attr("__init__")(self, "client_id"_a = node_id, "redis_url"_a = redis_url,
                                    "pause_topic"_a = pause_topic, "resume_topic"_a = resume_topic);
              self.attr("inference_node_id") = node_id;
            })
      .method("handle_pause_message", {"self", "pause_data: Dict[str, Any]"}, handle_pause_message)
      .method("start_pause_listener", {"self"}, start_pause_listener)
      .method("get_inference_node_id", {"self"}, [](py::object self) { return self.attr("inference_node_id"); })
      .build();
}
