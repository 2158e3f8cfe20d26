// nuvra_core.utils.crateledger: the local broker and historian service containers for a person at
// a terminal: start them, check for them, stop and remove them.
#include <string>
#include <vector>

#include "runtime/blocking.h"
#include "runtime/module.h"
#include "runtime/terminal.h"

namespace {

constexpr const char* kEmqx = "brevantic-emqx";
constexpr const char* kHistorian = "brevantic-historian";
constexpr const char* kNames[] = {kEmqx, kHistorian};
constexpr int kBrokerPorts[] = {1883, 8083, 8080, 18083};
constexpr const char* kPasswordAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

py::module_ self() { return py::module_::import("nuvra_core.utils.crateledger"); }
py::object docker_util() { return self().attr("docker_util"); }
void info(const std::string& line) { self().attr("logger").attr("info")(line); }
void rich_print(const std::string& line) { nuvra::import("rich", "print")(line); }

bool is_not_found(const py::error_already_set& e) { return e.matches(nuvra::import("docker.errors", "NotFound")); }

[[noreturn]] void exit_with_failure() {
  nuvra::import("sys", "exit")(1);
  throw std::logic_error("sys.exit returned");
}

// 10 letters or digits from the system's cryptographic source, then "!".
std::string make_password() {
  py::object choice = nuvra::import("secrets", "choice");
  py::str alphabet(kPasswordAlphabet);
  std::string password;
  for (int i = 0; i < 10; ++i) password += nuvra::str_text(choice(alphabet));
  return password + "!";
}

void pause_for_startup() { nuvra::import("time", "sleep")(self().attr("_STARTUP_PAUSE")); }

// A started container whose start-up failed goes again, so no half-set-up broker stays behind.
void stop_quietly(py::handle container) {
  try {
    container.attr("stop")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
  }
}

bool is_running() {
  try {
    py::object client = nuvra::import("docker", "from_env")();
    bool found = true;
    try {
      for (const char* name : kNames) client.attr("containers").attr("get")(name);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      found = false;
    }
    client.attr("close")();
    return found;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return false;
  }
}

bool skip_existing(const char* name) {
  if (!nuvra::truth(docker_util().attr("is_container_running")(name))) return false;
  rich_print(std::string("A container with the name '") + name + "' already exists, skipping creation");
  return true;
}

py::object start_emqx() {
  py::object client = docker_util().attr("get_client")();
  try {
    if (skip_existing(kEmqx)) return py::none();
    const std::string password = make_password();
    py::dict ports, environment;
    for (int port : kBrokerPorts) ports[py::str(std::to_string(port) + "/tcp")] = py::make_tuple("127.0.0.1", port);
    environment["NUVRA_USER"] = "admin";
    environment["NUVRA_PASS"] = password;
    environment["NUVRA_HOST"] = kEmqx;
    environment["NUVRA_PORT"] = 1883;
    environment["NUVRA_MONIKER_TYPE"] = "emqx";
    py::object container = client.attr("containers").attr("run")(
        "emqx/emqx", py::arg("name") = kEmqx, py::arg("detach") = true, py::arg("auto_remove") = true,
        py::arg("ports") = ports, py::arg("environment") = environment);
    try {
      docker_util().attr("await_container_started")(kEmqx);
      pause_for_startup();
      py::object result = container.attr("exec_run")(py::make_tuple("emqx_ctl", "admins", "passwd", "admin", password));
      const long code = nuvra::int_argument<long>(py::int_(result.attr("exit_code")), "exit_code");
      // Left as it is, the broker would keep its built-in admin password.
      if (code != 0)
        nuvra::runtime_error("Setting the broker's admin password failed with exit code " + std::to_string(code));
    } catch (py::error_already_set& e) {
      if (nuvra::is_ordinary(e)) stop_quietly(container);
      throw;
    }
    return docker_util().attr("construct_moniker")("emqx", kEmqx, "admin", password, "1883");
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) info(nuvra::red_error_line(e));
    throw;
  }
}

void start_historian(py::object output_path, py::object mqtt_url) {
  py::object client = docker_util().attr("get_client")();
  try {
    if (skip_existing(kHistorian)) return;
    py::dict environment, volumes, links, bind;
    environment["MQTT_URL"] = mqtt_url;
    environment["STORAGE_PATH"] = "/data";
    environment["LOG_LEVEL"] = "debug";
    // The engine resolves a bind's host path on its own side: it must be absolute.
    py::object host_path = nuvra::import("os.path", "abspath")(py::str(output_path));
    bind["bind"] = "/data";
    bind["mode"] = "rw";
    volumes[host_path] = bind;
    links[py::str(kEmqx)] = kEmqx;
    py::object container = client.attr("containers").attr("run")(
        "brevantic/historian", py::arg("name") = kHistorian, py::arg("detach") = true,
        py::arg("auto_remove") = true, py::arg("links") = links, py::arg("environment") = environment,
        py::arg("volumes") = volumes);
    try {
      docker_util().attr("await_container_started")(kHistorian);
      pause_for_startup();
    } catch (py::error_already_set& e) {
      if (nuvra::is_ordinary(e)) stop_quietly(container);
      throw;
    }
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) info(nuvra::red_error_line(e));
    throw;
  }
}

// Runs `each` for both names; a not-found container reports `not_found`, any other error its red
// line, and neither ends the loop.
template <class Each, class Report>
void for_both(py::handle client, Each each, Report report, const char* success, const char* not_found) {
  for (const char* name : kNames) {
    std::string failure;
    bool missing = false;
    try {
      each(client.attr("containers").attr("get")(name));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      missing = is_not_found(e);
      failure = nuvra::red_error_line(e);
    }
    if (failure.empty()) report(std::string(name) + "': " + success);
    else if (missing) report(std::string(name) + "': " + not_found);
    else info(failure);
  }
}

void clean() {
  py::object client = docker_util().attr("get_client")();
  try {
    info("Cleaning up the containers:");
    for_both(client, [](py::object c) { c.attr("remove")(py::arg("force") = true); },
             [](const std::string& line) { info("- '" + line); }, "[green]Success[/green]",
             "[yellow]Not Found[/yellow]");
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    info(nuvra::red_error_line(e));
  }
}

void stop() {
  py::object client = docker_util().attr("get_client")();
  py::object console = self().attr("console");
  try {
    py::object status = console.attr("status")("Stopping the historian");
    status.attr("__enter__")();
    try {
      for_both(client, [](py::object c) { c.attr("stop")(); },
               [&console](const std::string& line) { console.attr("log")("'" + line); }, "[green]Success[/green]",
               "[yellow]Not Found[/yellow]");
    } catch (...) {
      nuvra::park_if_thread_exit();
      status.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    status.attr("__exit__")(py::none(), py::none(), py::none());
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    info(nuvra::red_error_line(e));
  }
}

// The names whose look-up says not found (found = false) or found (found = true); any other
// error is a check that cannot be made, which refuses like a failed one.
std::vector<std::string> look_up(py::handle client, bool found, bool log_each) {
  std::vector<std::string> noted;
  for (const char* name : kNames) {
    bool exists = true;
    try {
      client.attr("containers").attr("get")(name);
    } catch (py::error_already_set& e) {
      if (!is_not_found(e)) throw;
      exists = false;
    }
    if (log_each) info(std::string("- '") + name + "': " + (exists ? "[red]Yes[/red]" : "[yellow]Not Found[/yellow]"));
    if (exists == found) noted.emplace_back(name);
  }
  return noted;
}

void ensure_containers_exist() {
  py::object client = docker_util().attr("get_client")();
  std::vector<std::string> missing;
  try {
    missing = look_up(client, false, false);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    info(nuvra::red_error_line(e));
    exit_with_failure();
  }
  if (missing.empty()) return;
  std::string joined;
  for (const std::string& name : missing) joined += (joined.empty() ? "" : ", ") + name;
  rich_print("[red]:boom: The containers " + joined + " are not running. Please start them before continuing.[/red]");
  exit_with_failure();
}

void ensure_containers_do_not_exist() {
  py::object client = docker_util().attr("get_client")();
  std::vector<std::string> present;
  try {
    info("Checking if the containers already exist:");
    present = look_up(client, true, true);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    info(nuvra::red_error_line(e));
    exit_with_failure();
  }
  if (present.empty()) return;
  rich_print("[red]:boom: There are containers with the same name as the ones that will be created. Please stop and "
             "remove them before continuing.[/red]");
  for (const std::string& name : present) info("[red]- docker stop " + name + "; docker rm " + name + "[/red]");
  exit_with_failure();
}

}  // namespace

NUVRA_MODULE(crateledger, m) {
  m.doc() = "The local EMQX broker and historian service containers: start, check, stop and remove them.";
  m.attr("CONTAINER_EMQX_NAME") = kEmqx;
  m.attr("CONTAINER_HISTORIAN_NAME") = kHistorian;
  m.attr("console") = nuvra::import("rich.console", "Console")();
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")("nuvra_core.utils.crateledger");
  m.attr("docker_util") = py::module_::import("nuvra_core.utils.docker");
  // Seconds given each service to come up after Docker reports it running.
  m.attr("_STARTUP_PAUSE") = 3.0;
  nuvra::def(m, "is_running", {}, is_running, "Whether both the broker and the historian container exist.");
  nuvra::def(m, "start_emqx", {}, start_emqx,
             "Starts the EMQX broker with a new admin password; returns its moniker, or None when it runs already.");
  nuvra::def(m, "start_historian", {"output_path", "mqtt_url"}, start_historian,
             "Starts the historian service, storing under output_path and reading from the broker at mqtt_url.");
  nuvra::def(m, "clean", {}, clean, "Removes both containers by force.");
  nuvra::def(m, "stop", {}, stop, "Stops both containers.");
  nuvra::def(m, "ensure_containers_exist", {}, ensure_containers_exist,
             "Ends the process with status 1 unless both containers exist.");
  nuvra::def(m, "ensure_containers_do_not_exist", {}, ensure_containers_do_not_exist,
             "Ends the process with status 1 while either container exists.");
}
