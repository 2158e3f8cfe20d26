// The telemetry historian's connection: a client made, logged in and waited for on a thread of its own.
#include <string>

#include "nuvra_core/singletons/pulseledger.h"
#include "runtime/urls.h"

namespace pulseledger {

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

// The moniker as log lines show it, read from its text alone, so a moniker that a URL parser refuses
// is masked too: all before the last '@' after the scheme (a user name and password) is left out,
// and the query's values are hidden.
std::string shown_moniker(py::handle moniker) {
  std::string text = nuvra::str_text(moniker);
  const size_t scheme = text.find("://");
  const size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = text.rfind('@');
  if (at != std::string::npos && at >= begin) text.erase(begin, at + 1 - begin);
  return nuvra::redacted_url(text);
}

py::object moniker_address(py::handle moniker) {
  try {
    py::object parsed = nuvra::import("urllib.parse", "urlparse")(moniker);
    // An out-of-range port raises here: a connection failure like any other.
    return py::make_tuple(parsed.attr("hostname"), parsed.attr("port"));
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return py::none();
  }
}

namespace {

// The broker's answer to each connection of the current client. A refusal (a wrong login, say) ends
// the wait at once and the warning names it, where paho alone would ask again until the bound. An
// acceptance after publishes were refused is the connection back (the client may reconnect too
// quickly for the publisher ever to see it report none).
py::object connection_recorder() {
  nuvra::FunctionSpec spec{.name = "_on_connect",
                           .module = py::module_::import("nuvra_core.singletons.pulseledger"),
                           .params = {"client", "userdata", "flags", "reason", "properties"}};
  return nuvra::function(spec, [](py::object client, py::object, py::object, py::object reason, py::object) {
    try {
      State& s = state();
      if (!client.is(s.client)) return;
      if (nuvra::truth(reason.attr("is_failure"))) {
        s.failure = py::str("the broker refused the connection: " + nuvra::str_text(reason));
      } else {
        s.refused = false;
      }
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);  // never an error in paho's network thread
    }
  });
}

// False when the bound passes, the process stops or a newer `enable` takes over.
bool wait_for_connection(py::object client, uint64_t generation) {
  State& s = state();
  const double bound = s.connect_timeout_s.load();
  double waited = 0.0;
  while (!nuvra::truth(client.attr("is_connected")())) {
    const bool timed_out = waited >= bound;
    if (timed_out || !s.failure.is_none() || s.stopping.load() || s.generation.load() != generation) {
      retire_client(client);  // a late acknowledgement must not revive a client given up on
      if (timed_out && s.failure.is_none())
        s.failure = py::str("no acknowledgement within " + nuvra::str_text(py::repr(py::float_(bound))) + " s");
      return false;
    }
    log().debug("Waiting for MQTT Broker connection...");
    pause(0.5, generation);
    waited += 0.5;
  }
  return true;
}

// An error of the connection as the warning's reason: its message, or its kind when it has none
// (a URL it quotes shown redacted).
py::str failure_text(py::error_already_set& e) {
  std::string text = nuvra::str_text(e.value());
  if (text.empty()) text = nuvra::str_text(py::type::handle_of(e.value()).attr("__name__"));
  return py::str(nuvra::redacted_text(text));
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
    s.failure = py::none();
    client.attr("on_connect") = connection_recorder();
    apply_moniker(client, s.moniker);
    client.attr("connect")(hostname, port);
    client.attr("loop_start")();
    if (wait_for_connection(client, generation)) return true;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    s.failure = failure_text(e);
  }
  if (s.generation.load() == generation) s.failed = true;
  return false;
}

}  // namespace

bool mqtt_connect(py::object, py::object hostname, py::object port) {
  return connect_for(state().generation.load(), hostname, port);
}

void run_connect(uint64_t generation) {
  State& s = state();
  if (s.generation.load() != generation) return;
  py::object shown = s.moniker_shown;
  py::object hostname = py::none(), port = py::none();
  bool connected = false, raised = false;
  if (s.address.is_none()) {
    // Not the parser's own words: they may quote a piece of a password the parser took for a port.
    s.failure = py::str("the moniker is not a URL of the form mqtt://user:password@host:port");
    raised = true;
  } else {
    hostname = s.address[py::int_(0)];
    port = s.address[py::int_(1)];
    if (hostname.is_none() || port.is_none()) {
      s.failure = py::str(std::string("the moniker names no ") + (hostname.is_none() ? "host" : "port") +
                          " (mqtt://host:port)");
      raised = true;
    } else {
      connected = connect_for(generation, hostname, port);
    }
  }
  if (s.generation.load() != generation) return;  // a newer enable took over and retires s.client
  if (!connected) {
    s.connecting = false;
    drop_queued();
    std::string line = "Could not connect to the MQTT Broker at '" + nuvra::str_text(shown) + "'";
    if (!s.failure.is_none()) line += ": " + nuvra::str_text(s.failure);
    log().warning(line);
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
  std::string host = nuvra::str_text(hostname);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";  // an IPv6 address, as it is written with a port
  log().debug("Historian Started (MQTT Endpoint: '" + host + ":" + nuvra::str_text(port) +
              "', Topic: '" + nuvra::str_text(s.topic) + "')");
}

}  // namespace pulseledger
