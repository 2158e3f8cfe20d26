// Container start (pulling as needed), the start wait, stop, and the running test.
#include <chrono>
#include <string>
#include <thread>

#include "nuvra_core/utils/docker.h"
#include "runtime/argcheck.h"
#include "runtime/walks.h"

namespace docker_util {
namespace {

using nuvra::str_text;

std::string random_suffix() {
  return str_text(nuvra::import("uuid", "uuid4")().attr("hex")).substr(0, 8);
}

// Pulls the reference's own tag, then "latest"; returns the reference that is now local.
ImageRef ensure_image(py::handle engine, ImageRef ref) {
  const std::string full = ref.joined();
  try {
    engine.attr("images").attr("get")(full);
    log().debug("Image '" + full + "' found locally");
    return ref;
  } catch (py::error_already_set& e) {
    if (!is_error(e, "ImageNotFound")) throw;
  }
  log().info("Image '" + full + "' not found locally, attempting to pull from registry");
  try {
    engine.attr("images").attr("pull")(ref.repository, py::arg("tag") = ref.tag);
    log().info("Successfully pulled image '" + full + "'");
    return ref;
  } catch (py::error_already_set& e) {
    if (!is_error(e, "ImageNotFound")) throw;
  }
  log().info("Image '" + full + "' not found in registry, trying 'latest' tag");
  try {
    engine.attr("images").attr("pull")(ref.repository, py::arg("tag") = "latest");
  } catch (py::error_already_set& e) {
    if (is_error(e, "ImageNotFound"))
      log().error("[red]Image '" + ref.repository +
                  "' not found locally or in registry. Please build it locally or ensure it's available in a "
                  "Docker registry.[/red]");
    throw;
  }
  log().info("Successfully pulled image '" + ref.repository + ":latest'");
  return ImageRef{ref.repository, "latest", true, false};
}

// A published port listens on `address` unless the caller gave its own binding (a tuple, list or map).
py::object binding(py::handle host_port, const py::object& address) {
  if (py::isinstance<py::tuple>(host_port) || py::isinstance<py::list>(host_port) || py::isinstance<py::dict>(host_port))
    return py::reinterpret_borrow<py::object>(host_port);
  return py::make_tuple(address, host_port);
}

// The engine client reads links as container name -> alias: the caller's map, swapped.
py::dict swapped_links(py::handle links) {
  py::dict swapped;
  for (auto item : nuvra::dict_entries(links)) {
    if (!item.first.is_none() && !PyUnicode_Check(item.first.ptr()))
      nuvra::type_error("keys of argument 'links' must be str or None, not " + nuvra::type_name(item.first));
    swapped[item.second] = item.first;
  }
  return swapped;
}

// A container that did not come up is not left behind: stopped, removed, and the error raised.
void discard(py::handle engine, const std::string& id) {
  log().warning("Container '" + id + "' did not start: stopping and removing it");
  try {
    py::object container = engine.attr("containers").attr("get")(id);
    container.attr("stop")();
    container.attr("remove")();
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().warning("Could not remove container '" + id + "': " + str_text(e.value()));
  }
}

std::string start_container(py::object image, py::object tag, py::object name, py::object env_vars, py::object ports,
                            py::object links, py::object try_host, py::object address) {
  nuvra::require_str(image, "image");
  nuvra::require_str(tag, "tag");
  nuvra::require_type_or_none(name, &PyUnicode_Type, "name");
  nuvra::require_type_or_none(env_vars, &PyDict_Type, "env_vars");
  nuvra::require_type_or_none(ports, &PyDict_Type, "ports");
  nuvra::require_type_or_none(links, &PyDict_Type, "links");
  for (py::object* map : {&env_vars, &ports, &links})  // None: an empty map of this call's own
    if (map->is_none()) *map = py::dict();
  nuvra::require_type_or_none(try_host, &PyBool_Type, "try_host");
  nuvra::require_str(address, "address");

  // What goes to the engine as text is refused naming its argument before the engine is asked anything.
  const std::string image_name = nuvra::name_text(image, "image");
  py::list environment;
  for (auto item : nuvra::dict_entries(env_vars))
    environment.append(nuvra::name_text(item.first, "env_vars") + "=" + nuvra::name_text(item.second, "env_vars"));
  py::dict bindings;
  for (auto item : nuvra::dict_entries(ports))
    bindings[py::str(nuvra::name_text(item.first, "ports") + "/tcp")] = binding(item.second, address);
  py::dict link_map = swapped_links(links);
  std::string container_name = name.is_none() ? "" : nuvra::name_text(name, "name");

  py::object engine = client();
  ImageRef wanted = parse_image_reference(image_name);
  if (!wanted.tagged) wanted = parse_image_reference(str_text(self().attr("image_reference")(image, tag)));
  const ImageRef ref = ensure_image(engine, wanted);
  log().debug("Image '" + image_name + "' found, starting it");

  if (container_name.empty()) container_name = image_name + "-" + random_suffix();
  for (char& c : container_name)
    if (c == '/') c = '-';
  py::object network = py::none();
  if (py::bool_(try_host) && str_text(nuvra::import("platform", "system")()) == "Linux") {
    network = py::str("host");
    bindings = py::dict();  // on the host network the container uses the host's ports directly
  }

  py::object container = engine.attr("containers").attr("run")(
      ref.joined(), py::arg("name") = container_name, py::arg("detach") = true, py::arg("auto_remove") = false,
      py::arg("tty") = true, py::arg("environment") = environment, py::arg("ports") = bindings,
      py::arg("links") = link_map, py::arg("network") = network);
  const std::string id = str_text(container.attr("id"));
  try {
    self().attr("await_container_started")(id);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    discard(engine, id);
    throw;
  }
  return id;
}

void await_container_started(py::object container_id, py::object timeout_value) {
  nuvra::require_str(container_id, "container_id");
  long remaining = nuvra::whole_number(timeout_value, "timeout");
  py::object engine = client();
  const std::string id = nuvra::name_text(container_id, "container_id");
  while (remaining > 0) {
    try {
      if (str_text(engine.attr("containers").attr("get")(id).attr("status")) == "running") return;
    } catch (py::error_already_set& e) {
      if (is_error(e, "NotFound")) nuvra::plain_error("Container '" + id + "' not found");
      throw;
    }
    --remaining;
    py::gil_scoped_release unlocked;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  nuvra::plain_error("Container '" + id + "' did not start within timeout period");
}

void stop(py::object container_id) {
  nuvra::require_str(container_id, "container_id");
  py::object engine = client();
  try {
    engine.attr("containers").attr("get")(container_id).attr("stop")();
  } catch (py::error_already_set& e) {
    if (is_error(e, "NotFound")) return;
    nuvra::rethrow_unless_ordinary(e);
    log().info("[red]Error (" + str_text(py::type::of(e.value())) + "): " + str_text(e.value()) + "[/red]");
  }
}

// The shared client's handle of one container: its logs, state and controls.
py::object get_container(py::object container_id) {
  nuvra::require_str(container_id, "container_id");
  return client().attr("containers").attr("get")(container_id);
}

bool is_container_running(py::object name) {
  nuvra::require_str(name, "name");
  py::object engine = client();
  try {
    return str_text(engine.attr("containers").attr("get")(name).attr("status")) == "running";
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    return false;
  }
}

}  // namespace

void init_containers(py::module_& m) {
  nuvra::def(m, "start_container",
             {"image: str", "tag: str = 'latest'", "name: str | None = None", "env_vars: dict | None = None",
              "ports: dict | None = None", "links: dict | None = None", "try_host: bool | None = True", "*",
              "address: str = '127.0.0.1'"},
             start_container,
             "Starts a container of image (pulled when it is not local) and returns its id once it runs.\n\n"
             "ports maps container ports to host ports, published on `address` (loopback unless the caller\n"
             "names another); links maps alias -> container name. A container that does not come up is\n"
             "stopped and removed before the error is raised.");
  nuvra::def(m, "await_container_started", {"container_id: str", "timeout: int = 10"}, await_container_started,
             "Returns once the container runs; raises after `timeout` seconds, or when it vanishes.");
  nuvra::def(m, "stop", {"container_id: str"}, stop,
             "Stops the container; a missing one is nothing to do and other failures are logged, not raised.");
  nuvra::def(m, "get_container", {"container_id: str"}, get_container,
             "The container with this id (or name) through the shared client; docker.errors.NotFound when\n"
             "there is none.");
  nuvra::def(m, "is_container_running", {"name: str"}, is_container_running,
             "Whether the engine reports the container as running; false on any failure.");
}

}  // namespace docker_util
