// The telemetry historian's two daemon threads: the publisher and the throughput log.
#include <chrono>
#include <string>
#include <vector>

#include "nuvra_core/singletons/pulseledger.h"

namespace pulseledger {
namespace {

constexpr size_t kBatchSize = 10;

bool current(uint64_t generation) {
  State& s = state();
  return !s.stopping.load() && s.generation.load() == generation;
}

// The tests before every pass: the publisher ends for good when one fails. A lost connection is
// not one of them: paho reconnects on its own, and the publisher goes on then.
bool may_publish() {
  State& s = state();
  if (s.failed.load() || s.client.is_none()) return false;
  return !s.moniker.is_none() && !s.topic.is_none();
}

bool client_connected() {
  try {
    return nuvra::truth(state().client.attr("is_connected")());
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return false;
  }
}

void connection_lost() {
  State& s = state();
  if (s.away.exchange(true)) return;
  log().warning("Lost the connection to the MQTT Broker at '" + nuvra::str_text(s.moniker_shown) +
                "': telemetry events are dropped until it is back");
}

void connection_back() {
  State& s = state();
  s.refused = false;
  if (!s.away.exchange(false)) return;
  log().warning("The connection to the MQTT Broker at '" + nuvra::str_text(s.moniker_shown) + "' is back; " +
                std::to_string(s.dropped_away.exchange(0)) + " telemetry events were dropped meanwhile");
}

// paho's refusals that mean the broker is away, not that the channel is broken.
bool is_connection_refusal(int rc) { return rc == 4 || rc == 7; }  // MQTT_ERR_NO_CONN, MQTT_ERR_CONN_LOST

py::list take_batch() {
  State& s = state();
  py::list batch;
  while (!s.items.empty() && py::len(batch) < kBatchSize) {
    batch.append(std::move(s.items.front()));
    s.items.pop_front();
  }
  if (s.items.size() < s.max_items / 2) s.full_warned = false;
  return batch;
}

// JSON's null for a non-finite number, which standard JSON cannot write.
py::object null_for_constant() {
  return nuvra::once([] {
    return nuvra::function(nuvra::FunctionSpec{.name = "_null_for_constant",
                                               .module = py::module_::import("nuvra_core.singletons.pulseledger"),
                                               .params = {"token"}},
                           [](py::object) { return py::none(); });
  });
}

// The batch as standard JSON text, written by the kit's encoder. A non-finite number anywhere in it
// (NaN, Infinity, -Infinity, also from what the encoder makes of a NumPy array) is written as null:
// strict readers refuse the bare words, and with them the whole message.
py::object batch_text(const py::list& batch) {
  py::object dumps = nuvra::import("json", "dumps");
  py::object encoder = nuvra::import("nuvra_core.networking.notewriter", "JsonEncoder");
  try {
    return dumps(batch, py::arg("cls") = encoder, py::arg("allow_nan") = false);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  // Rare: written with the bare words (any other error raises here), read back with null for them.
  py::object lenient = dumps(batch, py::arg("cls") = encoder);
  py::object standard = nuvra::import("json", "loads")(lenient, py::arg("parse_constant") = null_for_constant());
  return dumps(standard, py::arg("allow_nan") = false);
}

// The batch text inside the envelope, as JSON text.
py::object envelope_text(const py::list& batch) {
  py::dict envelope;
  envelope["data"] = batch_text(batch);
  envelope["datacontenttype"] = "application/json";
  return nuvra::import("json", "dumps")(envelope);
}

// A batch that cannot be sent is lost and counted as dropped; the channel switches off, and the
// events still queued, which nothing will send, are counted with it.
void publish_failed(const py::list& batch, py::handle topic, const std::string& why) {
  State& s = state();
  log().error("Could not send telemetry event to MQTT Broker (topic: " + nuvra::str_text(topic) +
              "): " + why);
  s.dropped += static_cast<long>(py::len(batch));
  drop_queued();
  s.failed = true;
}

// A publish refused for want of a connection while the client still reports one (paho closed the
// socket and has not yet noticed): the batch and the queue are dropped and counted, and the
// connection counts as lost until a publish is accepted again or the client reconnects.
void publish_refused(const py::list& batch) {
  State& s = state();
  const long lost = static_cast<long>(py::len(batch) + s.items.size());
  s.dropped_away += lost;
  s.dropped += static_cast<long>(py::len(batch));
  drop_queued();
  s.refused = true;
  connection_lost();
}

// Counts the batch as sent only once the client accepted it: paho reports a refusal (no
// connection, a full queue) in the result's `rc` rather than by raising. False for a batch refused
// for want of a connection.
bool publish(const py::list& batch) {
  State& s = state();
  py::object topic = s.topic;
  try {
    py::object info = s.client.attr("publish")(topic, envelope_text(batch));
    const int rc = nuvra::int_argument<int>(nuvra::attr_or(info, "rc", py::int_(0)), "rc");
    if (is_connection_refusal(rc)) {
      publish_refused(batch);
      return false;
    }
    if (rc != 0) {
      py::object text = nuvra::import("paho.mqtt.client", "error_string")(rc);
      publish_failed(batch, topic, nuvra::str_text(text) + " (rc " + std::to_string(rc) + ")");
      return true;
    }
    s.processed += static_cast<long>(py::len(batch));
    connection_back();  // after a refusal, the first accepted publish shows the connection works
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    publish_failed(batch, topic, nuvra::str_text(e.value()));
  }
  return true;
}

std::string stats_line(long count, long delay) {
  const double rate = static_cast<double>(count) / static_cast<double>(delay);
  return "Items Sinked to topic '" + nuvra::str_text(state().topic) + "': " + std::to_string(count) + " (last " +
         std::to_string(delay) + "s - " + nuvra::str_text(py::repr(py::float_(rate))) + " items/s)";
}

}  // namespace

py::object daemon_thread(const char* function, const char* name, void (*body)(uint64_t), uint64_t generation) {
  py::object target =
      nuvra::function(nuvra::FunctionSpec{.name = function,
                                          .qualname = std::string("TelemetryHistorian.") + function,
                                          .module = py::module_::import("nuvra_core.singletons.pulseledger")},
                      [body, generation]() { body(generation); });
  py::object thread = nuvra::import("threading", "Thread")(py::arg("target") = target, py::arg("name") = name,
                                                           py::arg("daemon") = true);
  thread.attr("start")();
  state().started.append(thread);
  return thread;
}

bool pause(double seconds, uint64_t generation) {
  State& s = state();
  {
    py::gil_scoped_release release;
    std::unique_lock lock(s.wake_mutex);
    s.wake.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !current(generation); });
  }
  return current(generation);
}

void wake_all() {
  State& s = state();
  { std::lock_guard lock(s.wake_mutex); }
  s.wake.notify_all();
}

void run_publisher(uint64_t generation) {
  State& s = state();
  while (current(generation) && may_publish()) {
    if (!client_connected()) {
      s.refused = false;  // the client saw the loss itself: it is back when the client reconnects
      connection_lost();
      pause(0.1, generation);
      continue;
    }
    if (!s.refused.load()) connection_back();
    if (s.items.empty() || !publish(take_batch())) pause(0.1, generation);
  }
  if (s.generation.load() == generation) s.publishing = false;
}

void run_stats(uint64_t generation) {
  State& s = state();
  do {
    const long delay = s.stats_delay_s.load();
    // Taken and reset in one step, so no event counted meanwhile is lost.
    log().debug(stats_line(s.processed.exchange(0), delay));
    if (!pause(static_cast<double>(delay), generation)) return;
  } while (true);
}

void start_threads(uint64_t generation) {
  State& s = state();
  s.publishing = true;
  s.thread = daemon_thread("_run", "nuvra-telemetry-publisher", run_publisher, generation);
  s.thread_stats = daemon_thread("_run_stats", "nuvra-telemetry-stats", run_stats, generation);
}

}  // namespace pulseledger
