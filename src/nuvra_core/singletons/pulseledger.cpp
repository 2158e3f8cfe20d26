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

// An acknowledgement of the connection that the broker sends after the disconnect marks the client
// connected once more, and paho's network thread then sleeps out its reconnect delay (a second)
// before loop_stop ends it: the client disconnects again when it comes.
py::object disconnect_on_connect() {
  nuvra::FunctionSpec spec{.name = "_disconnect_retired",
                           .module = py::module_::import("nuvra_core.singletons.pulseledger"),
                           .params = {"client", "*args"}};
  return nuvra::function(spec, [](py::object client, py::args) {
    try {
      client.attr("disconnect")();
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
    }
  });
}

void retire_client(py::object client) {
  if (client.is_none()) return;
  try {
    client.attr("on_connect") = disconnect_on_connect();
    client.attr("disconnect")();  // first: it wakes the network thread, which then ends at once
    client.attr("loop_stop")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
  }
}

namespace {

// The default of sink's data, set when the module loads (never in a static a thread could race on).
PyObject* no_data = nullptr;

constexpr const char* kNotSetMoniker = "run `nuvra historian start`";

// The moniker without a user name and password in front of the host.
std::string redacted(py::handle moniker) {
  try {
    py::module_ parse = py::module_::import("urllib.parse");
    py::object parts = parse.attr("urlparse")(moniker);
    py::object netloc = parts.attr("netloc").attr("rpartition")("@")[py::int_(2)];
    return nuvra::str_text(parse.attr("urlunparse")(parts.attr("_replace")(py::arg("netloc") = netloc)));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return nuvra::str_text(moniker);
  }
}

// False when the bound passes, the process stops or a newer `enable` takes over.
bool wait_for_connection(py::object client, uint64_t generation) {
  State& s = state();
  const double bound = s.connect_timeout_s.load();
  double waited = 0.0;
  while (!nuvra::truth(client.attr("is_connected")())) {
    if (waited >= bound || s.stopping.load() || s.generation.load() != generation) {
      retire_client(client);  // a late acknowledgement must not revive a client given up on
      return false;
    }
    log().debug("Waiting for MQTT Broker connection...");
    pause(0.5, generation);
    waited += 0.5;
  }
  return true;
}

// The login and TLS the moniker asks for: its user name and password, and TLS with the system's
// certificate authorities for the schemes "mqtts", "ssl" and "tls".
void apply_moniker(py::object client, py::object moniker) {
  if (!py::isinstance<py::str>(moniker)) return;
  py::module_ parse = py::module_::import("urllib.parse");
  py::object parts = parse.attr("urlparse")(moniker);
  py::object user = parts.attr("username"), password = parts.attr("password");
  if (!user.is_none()) {
    client.attr("username_pw_set")(parse.attr("unquote")(user),
                                   password.is_none() ? password : parse.attr("unquote")(password));
  }
  const std::string scheme = nuvra::str_text(parts.attr("scheme"));
  if (scheme == "mqtts" || scheme == "ssl" || scheme == "tls") client.attr("tls_set")();
}

// Connects a new client for `generation`; a newer `enable` makes it give up and leave `_client` alone.
bool connect_for(uint64_t generation, py::object hostname, py::object port) {
  State& s = state();
  try {
    py::module_ mqtt = py::module_::import("paho.mqtt.client");
    py::object client = mqtt.attr("Client")(mqtt.attr("CallbackAPIVersion").attr("VERSION2"), s.client_id);
    if (s.generation.load() != generation) return false;
    s.client = client;
    apply_moniker(client, s.moniker);
    client.attr("connect")(hostname, port);
    client.attr("loop_start")();
    if (wait_for_connection(client, generation)) return true;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
  }
  if (s.generation.load() == generation) s.failed = true;
  return false;
}

bool mqtt_connect(py::object, py::object hostname, py::object port) {
  return connect_for(state().generation.load(), hostname, port);
}

// Drops the events queued while a connection was being made, counting them.
void drop_queued() {
  State& s = state();
  s.dropped += static_cast<long>(s.items.size());
  s.items.clear();
}

void run_connect(uint64_t generation) {
  State& s = state();
  if (s.generation.load() != generation) return;
  py::object moniker = s.moniker, shown = s.moniker_shown;
  py::object hostname = py::none(), port = py::none();
  bool connected = false, raised = false;
  try {
    py::object parsed = nuvra::import("urllib.parse", "urlparse")(moniker);
    hostname = parsed.attr("hostname");
    port = parsed.attr("port");  // an out-of-range port raises here: a connection failure like any other
    connected = connect_for(generation, hostname, port);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    raised = true;
  }
  if (s.generation.load() != generation) return;  // a newer enable took over and retires s.client
  if (!connected) {
    s.connecting = false;
    drop_queued();
    log().warning("Could not connect to the MQTT Broker at '" + nuvra::str_text(shown) + "'");
    if (raised) s.failed = true;  // once its line is out, as below
    return;
  }
  try {
    start_threads(generation);
  } catch (py::error_already_set& e) {
    // No thread starts once the interpreter is ending (while it waits for a program's last threads):
    // the channel switches off, said in one line rather than a traceback.
    nuvra::rethrow_unless_ordinary(e);
    s.publishing = s.connecting = false;  // accepts nothing from here on
    drop_queued();
    retire_client(s.client);
    log().warning("Could not start the telemetry publisher for the MQTT Broker at '" + nuvra::str_text(shown) +
                  "': " + nuvra::str_text(e.value()));
    // Failed once its line is out: whoever sees the flag finds the reason said.
    s.failed = true;
    return;
  }
  s.connecting = false;
  log().debug("Historian Started (MQTT Endpoint: '" + nuvra::str_text(hostname) + ":" + nuvra::str_text(port) +
              "', Topic: '" + nuvra::str_text(s.topic) + "')");
}

void store_settings(py::object run_id, py::object moniker, py::object topic, py::object source) {
  State& s = state();
  s.run_id = run_id;
  s.moniker = moniker;
  // The topic and the client id are sent to the broker: text UTF-8 cannot carry is refused, naming them.
  s.topic = topic.is_none() ? py::object(py::str("/job/" + nuvra::name_text(run_id, "run_id"))) : topic;
  s.source = source;
  s.client_id = py::str(nuvra::name_text(source, "source") + "-" + nuvra::str_text(nuvra::import("uuid", "uuid4")().attr("hex")));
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
  s.away = false;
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
  // Read here, where the caller is: a moniker whose text cannot be made fails this call, not a thread.
  s.moniker_shown = py::str(redacted(moniker));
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

bool accepting() {
  State& s = state();
  if (s.connecting.load()) return true;
  if (!s.publishing.load() || s.client.is_none()) return false;
  PyObject* connected = PyObject_CallMethodNoArgs(s.client.ptr(), hot->is_connected.ptr());
  if (connected == nullptr) {
    py::error_already_set e;  // takes the error: a client that cannot answer accepts nothing
    if (!nuvra::is_ordinary(e)) throw e;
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
  s.away = false;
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
