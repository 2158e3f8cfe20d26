// nuvra_core.utils.docker: the process's Docker engine client, images, containers, and the
// terminal-facing helpers for simulator, broker and historian containers.
#include "nuvra_core/utils/docker.h"

namespace docker_util {

py::module_ self() { return py::module_::import("nuvra_core.utils.docker"); }

py::object client() { return self().attr("get_client")(); }

bool is_error(const py::error_already_set& e, const char* name) {
  return e.matches(nuvra::import("docker.errors", name));
}

std::string error_line(const py::error_already_set& e) {
  py::object type = py::type::of(e.value());
  return "[red]Error (" + py::str(type).cast<std::string>() + "): " + py::str(e.value()).cast<std::string>() +
         "[/red]";
}

}  // namespace docker_util

NUVRA_MODULE(docker, m) {
  m.doc() = "Docker helpers: one engine client per process, images, containers, simulator containers.";
  m.attr("_docker_client") = py::none();
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")("nuvra_core.utils.docker");
  m.attr("console") = nuvra::import("rich.console", "Console")();
  m.attr("docker_util") = m;
  docker_util::init_engine(m);
  docker_util::init_images(m);
  docker_util::init_containers(m);
  docker_util::init_info(m);
  docker_util::init_sims(m);
}
