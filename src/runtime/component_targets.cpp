/*
 * Builds Python classes that run a component server as a local Docker container or as a Kubernetes
 * pod, and checks the arguments both constructors share. Binding first puts the names the
 * signatures and methods need on the module, then assembles the class from lambdas. Constructing a
 * Docker target starts nothing: start stores a container_id, which stop and the log relay read and
 * stop clears. A pod's base constructor runs between setting its attributes and writing the
 * resource requests into the manifest.
 */
#include "runtime/component_targets.h"

#include <memory>

#include "runtime/argcheck.h"
#include "runtime/checked.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/logrelay.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace nuvra {
namespace {

py::object module_global(const std::string& module, const char* name) {
  return py::module_::import(module.c_str()).attr(name);
}

// The run environment as the hosted server reads it: the mode's value, or the setting as it is.
py::object run_environment() {
  py::object env = import("nuvra_core.settings", "settings").attr("NUVRA_ENV");
  return has_attr(env, "value") ? env.attr("value") : env;
}

}  // namespace

void set_target_signature_globals(py::module_& m) {
  m.attr("SimStrategy") = import("nuvra_core.networking.strategy", "SimStrategy");
  for (const char* name : {"TrainerConfig", "TrainerConfigBase", "ResourcesConfig"})
    m.attr(name) = import("nuvra_core.config.drillsetup", name);
  // Reads TrainerConfigBase back from the module, so the loop above has to run first.
  m.attr("_DEFAULT_RESOURCE_CONFIG") = m.attr("TrainerConfigBase").attr("model_validate")(py::dict());
}

long checked_target_port(py::handle id, py::handle port) {
  PyObject* p = port.ptr();
  long number;
  if (PyLong_CheckExact(p)) {
    number = int_argument<long>(port, "port");
  } else {
    // PyNumber_Long would parse text such as "8080", so text and bytes are refused before it,
    // including subclasses that define __int__.
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || !PyNumber_Check(p))
      argument_type_error({}, "port", "int", port);
    // A float truncates toward zero, 8080.9 to 8080, and True becomes 1, since a bool is not an
    // exact int. A NaN or a failing __int__ raises here and that error is passed on.
    py::object converted = py::reinterpret_steal<py::object>(PyNumber_Long(p));
    if (!converted) throw py::error_already_set();
    number = int_argument<long>(converted, "port");
  }
  require_type(id, &PyUnicode_Type, "id");
  return number;
}

void relay_container_logs(py::handle self, const Logger& logger) {
  py::object container = import("nuvra_core.utils.docker", "get_container")(self.attr("container_id"));
  relay_log_lines(container.attr("logs")("stream"_a = true), logger, "[" + str_text(self.attr("id")) + "]");
}

py::object bind_component_docker_target(py::module_& m, const std::string& name, const std::string& image,
                                        std::vector<py::object> bases, const std::string& doc) {
  const std::string module = str_text(m.attr("__name__"));
  m.attr("docker_util") = py::module_::import("nuvra_core.utils.docker");
  m.attr("settings") = import("nuvra_core.settings", "settings");
  set_target_signature_globals(m);
  m.attr("logger") = import("nuvra_core.utils.logger", "get_logger")(module);
  // Relay threads log through it for the life of the process.
  const Logger* logger = new Logger(module);
  // Captures the module name by value because the methods outlive this call, and looks docker_util
  // up anew each time, so replacing that global affects later calls.
  auto docker = [module]() { return module_global(module, "docker_util"); };

  return Class(m, name, std::move(bases))
      .doc(doc)
      .init({"self", "id: str", "config: TrainerConfig", "port: int",
             "_resource_config: ResourcesConfig = _DEFAULT_RESOURCE_CONFIG"},
            [image](py::object self, py::object id, py::object, py::object port, py::object) {
              // Both checks come before the base constructor and the assignments, so a refused
              // argument leaves the object untouched.
              const long number = checked_target_port(id, port);
              // The next constructor in the class order: further bases are built with their defaults.
              import("nuvra_core.networking.strategy", "SimStrategy").attr("__init__")(self);
              // Set after the base constructors, so these values replace any they stored under the
              // same names.
              self.attr("id") = id;
              // The converted number is stored, so a port given as 1337.0 yields the address
              // localhost:1337.
              self.attr("port") = number;
              self.attr("image") = image;
              self.attr("container_id") = py::none();
            })
      // Checked whether or not assertions are enabled: a manager relies on the answer.
      .staticmethod("ensure_is_available", {},
                    [docker]() {
                      py::object running = docker().attr("is_docker_running")();
                      // Compares identity with True: a merely truthy answer such as 1 also raises
                      // the AssertionError, which carries no message.
                      if (running.ptr() != Py_True) {
                        PyErr_SetNone(PyExc_AssertionError);
                        throw py::error_already_set();
                      }
                    })
      .method("get_id", {"self"}, [](py::object self) -> py::object { return self.attr("id"); })
      .method("get_address", {"self"}, [](py::object self) { return "localhost:" + str_text(self.attr("port")); })
      .method("start", {"self", "version: str = 'latest'"},
              [docker](py::object self, py::object version) {
                require_type(version, &PyUnicode_Type, "version");
                // On Linux the container shares the host's network: an unauthenticated server stays on loopback.
                const bool host_network = str_text(import("platform", "system")()) == "Linux";
                py::dict env;
                env["NUVRA_ENV"] = run_environment();
                // Elsewhere the container has its own network, where a server on loopback could
                // not be reached through the published port.
                env["HOST"] = host_network ? "127.0.0.1" : "0.0.0.0";
                env["PORT"] = str_text(self.attr("port"));
                py::dict ports;
                // The same number on both sides, as in {1337: 1337}, so get_address matches the
                // PORT the server is given.
                ports[self.attr("port")] = self.attr("port");
                // An image naming its tag runs that tag: `version` never changes the reference.
                self.attr("container_id") = docker().attr("start_container")(
                    "image"_a = self.attr("image"), "tag"_a = version, "name"_a = self.attr("id"), "ports"_a = ports,
                    "env_vars"_a = env, "try_host"_a = true);
              })
      .method("stop", {"self"},
              [docker](py::object self) {
                // Stopped before the id is cleared: if this throws, container_id still names the
                // container.
                docker().attr("stop")(self.attr("container_id"));
                self.attr("container_id") = py::none();
              })
      .method("print_logs", {"self"},
              [](py::object self) {
                self.attr("container_logs_thread") = start_daemon_thread(self.attr("_print_container_logs"));
              })
      .method("_print_container_logs", {"self"}, [logger](py::object self) { relay_container_logs(self, *logger); })
      .build();
}

py::object bind_pod_target(py::module_& m, const std::string& name, const std::string& image, PodRequests requests,
                           const std::string& doc) {
  m.attr("BaseKuberenetesTarget") = import("nuvra_core.networking.targets", "BaseKuberenetesTarget");
  m.attr("TrainerConfig") = import("nuvra_core.config.drillsetup", "TrainerConfig");
  return Class(m, name, {m.attr("BaseKuberenetesTarget")})
      .doc(doc)
      .init({"self", "id: str", "config: TrainerConfig", "port: int"},
            [image, requests](py::object self, py::object id, py::object config, py::object port) {
              const long number = checked_target_port(id, port);
              self.attr("id") = id;
              self.attr("config") = config;
              self.attr("port") = number;
              // The base builds the manifest from `image`, so it must be known first.
              if (image.empty())
                self.attr("image") = self.attr("config").attr("target").attr("kubernetes_job").attr("image");
              else
                self.attr("image") = image;
              self.attr("max_resources") = py::dict("cpu"_a = requests.cpu, "memory"_a = requests.memory);
              import("nuvra_core.networking.targets", "BaseKuberenetesTarget").attr("__init__")(self, id, config, number);
              // Read back from self after the base constructor, so a value it left there takes
              // precedence over `requests`.
              py::object wanted = self.attr("max_resources");
              // Holds requests only; the assignment below replaces the whole resources entry, so
              // limits already there are dropped.
              py::dict resources("requests"_a = py::dict("cpu"_a = wanted["cpu"], "memory"_a = wanted["memory"]));
              // py::list of a list is that same list, so the write to its first container lands in
              // the manifest just read; an empty list raises IndexError.
              py::list containers = self.attr("kube_pod_manifest")["spec"]["containers"];
              containers[0]["resources"] = resources;
            })
      .build();
}

}  // namespace nuvra
