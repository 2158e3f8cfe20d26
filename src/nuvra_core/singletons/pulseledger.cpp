// nuvra_core.singletons.pulseledger: the process-wide telemetry historian, publishing events to MQTT.
#include "nuvra_core/singletons/pulseledger.h"

#include <new>
#include <string>

#include "runtime/walks.h"

namespace pulseledger {

State& state() {
  static State* s = new State();  // leaked: daemon threads may still hold it while the process ends
  return *s;
}

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.singletons.pulseledger");
  return l;
}

void drop_queued() {
  State& s = state();
  s.dropped += static_cast<long>(s.items.size());
  s.items.clear();
}

namespace {

// The default of sink's data, set when the module loads (never in a static a thread could race on).
PyObject* no_data = nullptr;

constexpr const char* kNotSetMoniker = "run `nuvra historian start`";

void store_settings(py::object run_id, py::object moniker, py::object topic, py::object source) {
  State& s = state();
  s.run_id = run_id;
  s.moniker = moniker;
  // The topic and the client id are sent to the broker: text UTF-8 cannot carry is refused, naming them.
  s.topic = topic.is_none() ? py::object(py::str("/job/" + nuvra::name_text(run_id, "run_id"))) : topic;
  s.source = source;
  s.client_id = py::str(nuvra::name_text(source, "source") + "-" + nuvra::str_text(nuvra::import("uuid", "uuid4")().attr("hex")));
}

// What makes a topic one the broker refuses to publish on, said as the end of a sentence; empty when
// it is sound (the refusal would otherwise come at the first publish and switch the channel off).
std::string topic_fault(py::handle topic) {
  constexpr size_t kLongestTopic = 65535;  // bytes of UTF-8, MQTT's bound
  const std::string text = nuvra::name_text(topic, "topic");
  if (text.empty()) return "is empty";
  if (text.size() > kLongestTopic)
    return "is " + std::to_string(text.size()) + " bytes long, past the " + std::to_string(kLongestTopic) +
           " MQTT allows";
  const size_t wildcard = text.find_first_of(std::string("+#\0", 3));
  if (wildcard == std::string::npos) return "";
  const std::string held = text[wildcard] == '\0' ? "NUL" : std::string("'") + text[wildcard] + "'";
  return "holds " + held + ": MQTT allows no '+', '#' or NUL in a topic to publish on";
}

// The longest `enable` waits for the threads of the earlier one (a connect under way ends within
// paho's own connect time-out of 5 s).
constexpr double kJoinBound = 6.0;

// Ends what earlier calls started: their threads stop at once, and the client's network thread
// with them, so repeated calls leave no threads behind.
void stop_earlier() {
  State& s = state();
  ++s.generation;
  wake_all();
  py::object current = nuvra::import("threading", "current_thread")();
  py::object clock = nuvra::import("time", "monotonic");
  const double deadline = clock().cast<double>() + kJoinBound;
  py::list alive;
  // A snapshot: a join lets other threads run, and a thread started meanwhile grows the list.
  for (py::handle thread : nuvra::items_snapshot(s.started)) {
    if (!thread.is(current)) {
      const double left = deadline - clock().cast<double>();
      thread.attr("join")(left > 0 ? left : 0.0);
    }
    if (nuvra::truth(thread.attr("is_alive")())) alive.append(thread);
  }
  s.started = alive;
  s.publishing = false;
  s.connecting = false;
  s.away = s.refused = false;
  s.dropped_away = 0;
  retire_client(s.client);  // kept in `_client`, as a failed attempt's is: it reports no connection
}

void enable(py::object self, py::object run_id, py::object moniker, py::object topic, py::object source) {
  State& s = state();
  log();  // made here, before any thread of ours could be the first to make it while holding the GIL
  if (s.failed.load()) return;
  stop_earlier();
  store_settings(run_id, moniker, topic, source);
  if (moniker.is_none()) {
    log().warning("Could not enable the historian as the moniker_mqtt (None) was missing");
    return;
  }
  if (py::isinstance<py::str>(moniker) && nuvra::str_text(moniker) == kNotSetMoniker) {
    log().warning(
        "Could not enable the historian as the moniker_mqtt was not set, run `nuvra historian start` to "
        "start the historian before training.");
    return;
  }
  const std::string fault = topic_fault(s.topic);
  if (!fault.empty()) {
    log().warning("Could not enable the historian as its topic " + nuvra::str_text(py::repr(s.topic)) +
                  (topic.is_none() ? " (made from the run id) " : " ") + fault);
    return;
  }
  // Read here, where the caller is: a moniker whose text cannot be made fails this call, not a thread.
  s.moniker_shown = py::str(shown_moniker(moniker));
  s.address = moniker_address(moniker);
  const uint64_t generation = s.generation.load();
  // Telemetry never holds up a run: the connection is made on a thread of its own, and events
  // queue meanwhile within the bound.
  s.connecting = true;
  s.thread_connect = daemon_thread("_connect", "nuvra-telemetry-connect", run_connect, generation);
}

// Interned names of the hot path, made when the module loads.
struct HotNames {
  nuvra::Name run_id{"run_id"}, source{"source"}, category{"category"}, category_sub{"category_sub"}, data{"data"},
      is_connected{"is_connected"};
};
const HotNames* hot = nullptr;

py::object event(PyObject* category, PyObject* category_sub, PyObject* data) {
  State& s = state();
  PyObject* out = PyDict_New();
  if (out == nullptr) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(out);
  if (PyDict_SetItem(out, hot->run_id.ptr(), s.run_id.ptr()) < 0 ||
      PyDict_SetItem(out, hot->source.ptr(), s.source.ptr()) < 0 ||
      PyDict_SetItem(out, hot->category.ptr(), category) < 0 ||
      PyDict_SetItem(out, hot->category_sub.ptr(), category_sub) < 0 || PyDict_SetItem(out, hot->data.ptr(), data) < 0)
    throw py::error_already_set();
  return owned;
}

// Whether the publisher takes the event; an event it does not take is counted as dropped.
bool accepting() {
  State& s = state();
  if (s.connecting.load()) return true;
  if (!s.publishing.load() || s.client.is_none()) {
    ++s.dropped;
    return false;
  }
  PyObject* connected = PyObject_CallMethodNoArgs(s.client.ptr(), hot->is_connected.ptr());
  if (connected == nullptr) {
    py::error_already_set e;  // takes the error: a client that cannot answer accepts nothing
    if (!nuvra::is_ordinary(e)) throw e;
    ++s.dropped;
    return false;
  }
  const bool yes = connected == Py_True;
  Py_DECREF(connected);
  if (!yes) {  // the broker is away while the publisher waits for it: the event is refused, and counted
    ++s.dropped;
    ++s.dropped_away;
  }
  return yes;
}

void sink(py::object, py::object category, py::object category_sub, py::object data) {
  State& s = state();
  if (!accepting()) return;
  if (s.items.size() >= s.max_items) {
    ++s.dropped;
    if (!s.full_warned) {
      s.full_warned = true;
      log().warning("Telemetry queue is full (" + std::to_string(s.max_items) +
                    " events): dropping events until the publisher catches up");
    }
    return;
  }
  if (data.ptr() == no_data) data = py::dict();  // each event gets its own empty object
  s.items.push_back(event(category.ptr(), category_sub.ptr(), data.ptr()));
}

// A child forked after `enable` has none of its threads, and the client's socket is the parent's
// connection: the child connects afresh, under a client id of its own (the broker would end the
// parent's session for a second client of the same id), and leaves the parent's client alone.
void restart_in_child() {
  State& s = state();
  new (&s.wake_mutex) std::mutex();  // a parent's thread may have held it at the fork
  new (&s.wake) std::condition_variable();
  const bool was_running = !s.failed.load() && !s.stopping.load() && (s.publishing.load() || s.connecting.load());
  ++s.generation;
  s.publishing = false;
  s.connecting = false;
  s.away = s.refused = false;
  s.dropped_away = 0;
  s.items.clear();  // the parent publishes those
  s.started = py::list();
  s.thread = s.thread_stats = s.thread_connect = py::none();
  s.client = py::none();  // dropping it closes only this process's copies of its sockets
  if (!was_running) return;
  s.client_id = py::str(nuvra::str_text(s.source) + "-" + nuvra::str_text(nuvra::import("uuid", "uuid4")().attr("hex")));
  s.connecting = true;
  s.thread_connect = daemon_thread("_connect", "nuvra-telemetry-connect", run_connect, s.generation.load());
  log().debug("Telemetry restarted in forked process " + nuvra::str_text(nuvra::import("os", "getpid")()));
}

// At exit the threads end before the interpreter goes away, so none of them touches it afterwards.
void stop_at_exit() {
  State& s = state();
  s.stopping = true;
  ++s.generation;
  wake_all();
  for (auto thread : nuvra::items_snapshot(s.started)) thread.attr("join")(2.0);
}

void object_field(nuvra::Class& cls, const char* name, py::object State::*field) {
  cls.property(
      name, [field](py::object) { return state().*field; },
      [field](py::object, py::object value) { state().*field = value; });
}

template <class T, class Atomic>
void atomic_field(nuvra::Class& cls, const char* name, Atomic State::*field) {
  cls.property(
      name, [field](py::object) { return static_cast<T>((state().*field).load()); },
      [field](py::object, T value) { (state().*field) = value; });
}

void init_fields(nuvra::Class& cls) {
  object_field(cls, "_client", &State::client);
  object_field(cls, "_run_id", &State::run_id);
  object_field(cls, "_moniker_mqtt", &State::moniker);
  object_field(cls, "_topic", &State::topic);
  object_field(cls, "_source", &State::source);
  object_field(cls, "_client_id", &State::client_id);
  cls.property("_items", [](py::object) {
    py::list out;
    for (const py::object& item : state().items) out.append(item);
    return out;
  });
  object_field(cls, "_thread", &State::thread);
  object_field(cls, "_thread_stats", &State::thread_stats);
  object_field(cls, "_thread_connect", &State::thread_connect);
  atomic_field<long>(cls, "_stats_items_processed_counter", &State::processed);
  atomic_field<long>(cls, "_stats_delay_s", &State::stats_delay_s);
  atomic_field<bool>(cls, "_is_failed", &State::failed);
  atomic_field<double>(cls, "_connect_timeout_s", &State::connect_timeout_s);
  atomic_field<long>(cls, "_items_dropped", &State::dropped);
  cls.property(
      "_items_limit", [](py::object) { return state().max_items; },
      [](py::object, size_t value) { state().max_items = value; });
}

}  // namespace
}  // namespace pulseledger

NUVRA_MODULE(pulseledger, m) {
  py::module_::import("nuvra_core.utils.logger");  // loggers made later never import
  using namespace pulseledger;
  m.doc() = "The telemetry historian: any part of the kit sinks events, a side thread publishes them to MQTT.";
  // Read-only: None is a data value of its own (JSON null), so the default is a sentinel nobody can change.
  m.attr("_NO_DATA") = py::module_::import("types").attr("MappingProxyType")(py::dict());
  no_data = m.attr("_NO_DATA").ptr();
  hot = new HotNames();  // leaked: lives with the process
  py::dict keywords;
  keywords["metaclass"] = nuvra::import("nuvra_core.utils.singleton", "SingletonMeta");
  nuvra::Class cls(m, "TelemetryHistorian", {}, keywords);
  cls.doc("The process-wide telemetry channel: enable once, then sink events; delivery is best effort.");
  init_fields(cls);
  cls.method("enable", {"self", "run_id", "moniker_mqtt=None", "topic=None", "source='sdk'"}, enable)
      .method("sink", {"self", "category", "category_sub=''", "data=_NO_DATA"}, sink)
      .method("_mqtt_connect", {"self", "hostname", "port"}, mqtt_connect)
      .method("_run", {"self"}, [](py::object) { run_publisher(state().generation.load()); })
      .method("_run_stats", {"self"}, [](py::object) { run_stats(state().generation.load()); });
  m.attr("pulseledger") = cls.build()();
  nuvra::import("atexit", "register")(nuvra::function(
      nuvra::FunctionSpec{.name = "_stop_at_exit", .qualname = "_stop_at_exit", .module = m}, stop_at_exit));
  nuvra::import("os", "register_at_fork")(py::arg("after_in_child") = nuvra::function(
      nuvra::FunctionSpec{.name = "_restart_in_child", .qualname = "_restart_in_child", .module = m},
      restart_in_child));
}
