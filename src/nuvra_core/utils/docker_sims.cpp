// The maker's published simulator images for a person at a terminal: list, start (wired to the
// local historian when it runs), follow logs, describe the running ones.
#include <string>

#include "nuvra_core/utils/docker.h"
#include "runtime/argcheck.h"
#include "runtime/terminal.h"

namespace docker_util {
namespace {

constexpr const char* kOrganisation = "brevantic";

using nuvra::str_text;

void console_log(const std::string& line) { self().attr("console").attr("log")(line); }

py::module_ historian() { return py::module_::import("nuvra_core.utils.crateledger"); }

py::object sim_list_images() {
  client();
  try {
    const std::string base = str_text(nuvra::import("nuvra_core.settings", "settings").attr("NUVRA_DOCKER_HUB_URL"));
    const std::string url = base + "/v2/repositories/" + kOrganisation + "?page_size=100&ordering=last_updated";
    py::object response = nuvra::import("requests", "get")(url, py::arg("timeout") = self().attr("_REGISTRY_TIMEOUT"));
    if (nuvra::int_argument<long>(response.attr("status_code"), "status_code") != 200)
      nuvra::plain_error("Error getting the images from the Docker Hub");
    py::list kept;
    py::object results = response.attr("json")()["results"];
    for (py::handle repository : results)
      if (str_text(repository["name"]).starts_with("sim-")) kept.append(repository);
    return kept;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().info(error_line(e));
    return py::none();
  }
}

long host_port(py::handle port) {
  if (!port.is_none()) {
    const long given = nuvra::whole_number(port, "port");
    if (given != 0) return given;
  }
  return nuvra::int_argument<long>(nuvra::import("nuvra_core.networking.wirekit", "get_free_port")(), "port");
}

bool listed(py::handle images, const std::string& name) {
  for (py::handle image : images)
    if (str_text(image["name"]) == name) return true;
  return false;
}

// Returns the container name once it runs, None on every failure (each reported on the terminal).
py::object sim_start(py::object sim_container, py::object enable_historian, py::object port, py::object show_output) {
  nuvra::require_type(sim_container, &PyUnicode_Type, "sim_container");
  const bool historian_wanted = py::bool_(enable_historian);
  const bool show = py::bool_(show_output);
  if (!port.is_none()) nuvra::whole_number(port, "port");
  py::object engine = client();
  const std::string sim = nuvra::name_text(sim_container, "sim_container");
  const bool historian_running = historian_wanted && nuvra::truth(historian().attr("is_running")());
  const long free_port = host_port(port);
  const std::string sim_name = sim + "-" + str_text(nuvra::import("uuid", "uuid4")().attr("hex")).substr(0, 8);
  const std::string image = std::string(kOrganisation) + "/" + sim;
  try {
    if (nuvra::truth(self().attr("is_container_running")(sim_name))) {
      log().info("[red]Error: sim '" + sim_name + "' is already running[/red]");
      return py::none();
    }
    py::object images = self().attr("sim_list_images")();
    if (images.is_none()) return py::none();  // the listing reported its own failure
    if (!listed(images, sim)) nuvra::plain_error("Sim '" + sim + "' not found");
    engine.attr("images").attr("pull")(image, py::arg("tag") = "latest");
    py::dict environment;
    environment["SIM_ID"] = sim_name;
    environment["IS_HISTORIAN_ENABLED"] = "1";
    py::dict links;
    if (historian_running) {
      py::object broker = historian().attr("CONTAINER_EMQX_NAME");
      py::object info = self().attr("get_info_container")(broker, py::arg("is_docker_host") = true);
      links[broker] = broker;
      environment["HISTORIAN_MONIKER_MQTT"] = info["moniker"];
    } else if (show && historian_wanted) {
      console_log(
          "[yellow]Historian is not running, so cannot enable it (you can enable it with 'nuvra historian start'), "
          "continuing...[/yellow]");
    }
    if (show) console_log(std::string("Starting Container (historian enabled? ") + (historian_running ? "True" : "False") + ")");
    py::dict ports;
    ports["1337/tcp"] = py::make_tuple("127.0.0.1", free_port);
    engine.attr("containers").attr("run")(image + ":latest", py::arg("detach") = true, py::arg("auto_remove") = true,
                                          py::arg("name") = sim_name, py::arg("ports") = ports,
                                          py::arg("links") = links, py::arg("environment") = environment);
    return py::str(sim_name);
  } catch (py::error_already_set& e) {
    if (is_error(e, "ImageNotFound")) {
      nuvra::import("rich", "print")("[red]Error: sim " + nuvra::markup_escaped(sim) +
                                     " not found. It might not exist or it is not available for your architecture[/red]");
      return py::none();
    }
    nuvra::rethrow_unless_ordinary(e);
    log().info(error_line(e));
    return py::none();
  }
}

std::string decoded(py::handle piece) {
  return str_text(py::reinterpret_borrow<py::bytes>(piece).attr("decode")("utf-8", "replace").attr("strip")());
}

void sim_logs(py::object sim_id, py::object stream) {
  nuvra::require_type(sim_id, &PyUnicode_Type, "sim_id");
  py::object engine = client();
  try {
    py::object container = engine.attr("containers").attr("get")(sim_id);
    if (py::bool_(stream)) {
      for (py::handle piece : container.attr("logs")(py::arg("stream") = true)) log().info(decoded(piece));
    } else {
      log().info(decoded(container.attr("logs")(py::arg("stream") = false)));
    }
  } catch (py::error_already_set& e) {
    if (is_error(e, "NotFound")) {
      log().info("[red]Error: sim " + str_text(sim_id) + " not found, is it running?[/red]");
      return;
    }
    nuvra::rethrow_unless_ordinary(e);
    log().info(error_line(e));
  }
}

py::list sim_list_running() {
  py::object engine = client();
  py::list records;
  for (py::handle container : engine.attr("containers").attr("list")()) {
    try {
      const std::string tag = str_text(container.attr("image").attr("tags")[py::int_(0)]);
      if (tag.find("brevantic/sim-") == std::string::npos) continue;
      records.append(self().attr("get_info_container")(container.attr("name"), py::arg("is_docker_host") = false));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);  // an untagged image or an engine error skips the container
    }
  }
  return records;
}

}  // namespace

void init_sims(py::module_& m) {
  m.attr("_REGISTRY_TIMEOUT") = 10.0;  // seconds: a stalled registry must not hang the terminal
  nuvra::def(m, "sim_list_images", {}, sim_list_images,
             "The maker's published simulator repositories (names starting 'sim-'), or None when the\n"
             "registry cannot be read.");
  nuvra::def(m, "sim_start",
             {"sim_container: str", "enable_historian: bool = True", "port: int | None = None", "show_output: bool = True"},
             sim_start,
             "Starts a published simulator on host port `port` (a free one when 0 or None), wired to the local\n"
             "historian when it runs and enable_historian is true; returns the container name, None on failure.");
  nuvra::def(m, "sim_logs", {"sim_id: str", "stream: bool = False"}, sim_logs,
             "Writes the container's logs to the log: all at once, or piece by piece while they come.");
  nuvra::def(m, "sim_list_running", {}, sim_list_running,
             "The information records of the running simulator containers.");
}

}  // namespace docker_util
