#include "runtime/managers.h"

#include <cxxabi.h>

#include <memory>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/checked.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/text.h"

using namespace pybind11::literals;

namespace nuvra {
void finish_manager_init(py::handle self, const std::function<void()>& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();  // ended at shutdown: no cleanup may call Python now
  } catch (...) {
    // The constructor's own error is the one to report, unless the cleanup was interrupted.
    py::object watchdog = attr_or(self, "watchdog_thread", py::none());
    if (!watchdog.is_none()) {
      try {
        watchdog.attr("stop")();
      } catch (py::error_already_set& e) {
        rethrow_unless_ordinary(e);
      }
    }
    throw;
  }
}

py::object attach_client(py::handle self, py::object sim_id, py::object sim_name, const Logger& logger,
                         const ClientFactory& make) {
  try {
    py::object target = self.attr("_get_sim")(sim_id);
    if (sim_name.is_none())
      sim_name = py::str(str_text(self.attr("resource_name")) + "-manual-" + str_text(import("uuid", "uuid4")()));
    py::object run_id = import("nuvra_core.settings", "settings").attr("RUN_ID");
    py::object address = target.attr("get_address")();
    py::object client = make(run_id, sim_id, sim_name, address);
    self.attr("sim_set_status")(sim_id, import("nuvra_core.networking.phaselist", "SimStatus").attr("SIM_CLIENT_CONNECTED"));
    return client;
  } catch (py::error_already_set& e) {
    rethrow_unless_ordinary(e);
    logger.error(prefixed(str_text(sim_id), "Error attaching client: " + str_text(e.value())));
    return py::none();
  }
}

py::object bind_remote_manager(py::module_& m, const RemoteManagerKind& kind) {
  const std::string module_name = str_text(m.attr("__name__"));
  const Logger* logger = new Logger(module_name);  // leaked: lives as long as the module
  py::object base = import("nuvra_core.networking.wardenroot", "BaseMgr");
  py::module_ targets = py::module_::import(kind.targets_module.c_str());
  py::module_ client = py::module_::import(kind.client_module.c_str());
  m.attr("BaseMgr") = base;
  m.attr("Client") = client.attr("Client");
  m.attr("make") = client.attr("make");
  m.attr(kind.docker_class.c_str()) = targets.attr(kind.docker_class.c_str());
  m.attr(kind.kubernetes_class.c_str()) = targets.attr(kind.kubernetes_class.c_str());
  m.attr("settings") = import("nuvra_core.settings", "settings");
  m.attr("SimStatus") = import("nuvra_core.networking.phaselist", "SimStatus");
  m.attr("TrainerTargetEnum") = import("nuvra_core.drillkinds", "TrainerTargetEnum");
  m.attr("TrainerConfig") = import("nuvra_core.config.drillsetup", "TrainerConfig");
  m.attr("logger") = logger->object();

  auto init = [m, kind, base](py::object self, py::object config) {
    base.attr("__init__")(self, config);
    finish_manager_init(self, [&] {
      py::object type = self.attr("config").attr("target").attr("type");
      const bool in_job = equal(type, import("nuvra_core.drillkinds", "TrainerTargetEnum").attr("KUBERNETES_JOB"));
      self.attr("resource_cls") = m.attr(in_job ? kind.kubernetes_class.c_str() : kind.docker_class.c_str());
      self.attr("resource_name") = kind.resource_name;
    });
  };
  auto create_client = [m, logger, passes_version = kind.passes_version](
                           py::object self, py::object protocol, py::object sim_id, py::object sim_name,
                           py::object remote_url, py::object version) {
    require_str(protocol, "_protocol", "sim_create_client");
    require_str_or_none(sim_id, "sim_id", "sim_create_client");
    require_str_or_none(sim_name, "sim_name", "sim_create_client");
    require_str(remote_url, "remote_url", "sim_create_client");
    require_str_or_none(version, "version", "sim_create_client");
    return attach_client(self, sim_id, sim_name, *logger,
                         [&](py::object run_id, py::object id, py::object name, py::object address) {
                           py::object make = m.attr("make");
                           if (passes_version)
                             return make(run_id, id, name, address, "remote_url"_a = remote_url, "version"_a = version);
                           return make(run_id, id, name, address, "remote_url"_a = remote_url);
                         });
  };
  py::object cls =
      Class(m, kind.class_name, {base})
          .doc(kind.doc)
          // Through BaseMgr.create_with_client the fourth value is the remote URL: text, "" by default.
          .attr("_env_init_type", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)))
          // The component servers speak gRPC on every target, a v2 one ("redis-stream") included.
          .attr("_probe_protocol", py::str("grpc"))
          .init({"self", "config: TrainerConfig"}, init)
          .method("sim_create_client",
                  {"self", "_protocol: str = 'grpc'", "sim_id: Optional[str] = None", "sim_name: Optional[str] = None",
                   "remote_url: str = ''", "version: Optional[str] = None"},
                  create_client)
          .build();
  cls.attr("sim_create_client").attr("__doc__") = "Attach a client to the sim instance";
  return cls;
}

}  // namespace nuvra
