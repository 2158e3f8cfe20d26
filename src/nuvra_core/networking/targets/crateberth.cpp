// The Docker container target base: a hosted server run as a container on the local Docker Engine
// and reached on the local machine.
#include "runtime/argcheck.h"
#include "runtime/component_targets.h"
#include "runtime/logrelay.h"
#include "runtime/module.h"

using namespace pybind11::literals;

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.networking.targets.crateberth");
  return l;
}

py::object docker_util() { return py::module_::import("nuvra_core.networking.targets.crateberth").attr("docker_util"); }

// The run environment as the hosted server reads it: the mode's value, or the setting as it is.
py::object run_environment() {
  py::object env = nuvra::import("nuvra_core.settings", "settings").attr("NUVRA_ENV");
  return nuvra::has_attr(env, "value") ? env.attr("value") : env;
}

void init_target(py::object self, py::object id, py::object, py::object port, py::object) {
  nuvra::require_instance(id, &PyUnicode_Type, "id");
  nuvra::name_text(id, "id");  // it names the container
  const long port_number = nuvra::whole_number(port, "port");
  nuvra::import("nuvra_core.networking.strategy", "SimStrategy").attr("__init__")(self);
  self.attr("id") = id;
  self.attr("port") = port_number;
  self.attr("image") = py::none();
  self.attr("container_id") = py::none();
}

// Checked whether or not assertions are enabled: a manager relies on the answer.
void ensure_is_available() {
  if (!py::bool_(docker_util().attr("is_docker_running")())) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
}

void start(py::object self, py::object version) {
  nuvra::require_instance(version, &PyUnicode_Type, "version");
  py::dict env;
  env["NUVRA_ENV"] = run_environment();
  // On Linux the container shares the host's network: an unauthenticated server stays on loopback.
  const bool host_network = nuvra::equal(nuvra::import("platform", "system")(), py::str("Linux"));
  env["HOST"] = host_network ? "127.0.0.1" : "0.0.0.0";
  env["PORT"] = py::str(self.attr("port"));
  py::dict ports;
  ports[self.attr("port")] = self.attr("port");
  self.attr("container_id") = docker_util().attr("start_container")(
      "image"_a = self.attr("image"), "tag"_a = version, "name"_a = self.attr("id"), "ports"_a = ports,
      "env_vars"_a = env);
}

void stop(py::object self) {
  docker_util().attr("stop")(self.attr("container_id"));
  self.attr("container_id") = py::none();
}

void print_container_logs(py::object self) { nuvra::relay_container_logs(self, log()); }

void print_logs(py::object self) {
  py::object body = self.attr("_print_container_logs");
  self.attr("container_logs_thread") = nuvra::start_daemon_thread(body);
}

}  // namespace

NUVRA_MODULE(crateberth, m) {
  m.doc() = "The Docker container target base: a hosted server in a container on the local Docker Engine.";
  m.attr("docker_util") = py::module_::import("nuvra_core.utils.docker");
  m.attr("SimStrategy") = nuvra::import("nuvra_core.networking.strategy", "SimStrategy");
  m.attr("TrainerConfig") = nuvra::import("nuvra_core.config.drillsetup", "TrainerConfig");
  m.attr("ResourcesConfig") = nuvra::import("nuvra_core.config.drillsetup", "ResourcesConfig");
  m.attr("_DEFAULT_RESOURCE_CONFIG") =
      nuvra::import("nuvra_core.config.drillsetup", "TrainerConfigBase").attr("model_validate")(py::dict());
  nuvra::Class(m, "BaseDockerTarget", {m.attr("SimStrategy")})
      .doc("A target whose hosted server runs as a container named after the target id, reached at "
           "localhost:<port>. Containers are stopped, not removed. Subclasses set `image`.")
      .attr("network", py::none())
      .init({"self", "id: str", "config: TrainerConfig", "port: int",
             "_resource_config: ResourcesConfig = _DEFAULT_RESOURCE_CONFIG"},
            init_target)
      .staticmethod("ensure_is_available", {}, ensure_is_available)
      .method("get_id", {"self"}, [](py::object self) -> py::object { return self.attr("id"); })
      .method("get_address", {"self"},
              [](py::object self) { return "localhost:" + nuvra::str_text(self.attr("port")); })
      .method("start", {"self", "version: str = 'latest'"}, start)
      .method("stop", {"self"}, stop)
      .method("print_logs", {"self"}, print_logs)
      .method("_print_container_logs", {"self"}, print_container_logs)
      .build();
}
