// What the resource managers (subclasses of networking.wardenroot.BaseMgr) share: the end of
// their constructors, the client attachment, and the class of a remote component manager.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "runtime/export.h"
#include "runtime/log.h"

namespace nuvra {
namespace py = pybind11;

// Runs the rest of a manager's constructor (after BaseMgr.__init__); when it raises, the
// watchdog the base started is stopped first, so a manager that never came to be leaves no thread.
NUVRA_API void finish_manager_init(py::handle self, const std::function<void()>& body);

// The client step of every manager: finds the resource (`self._get_sim`), names the client
// (resource name, "-manual-" and a UUID unless `sim_name` is given), reads the run id and the
// target's address, calls `make(run_id, sim_id, sim_name, address)` and marks the resource
// SIM_CLIENT_CONNECTED. Any error of the Exception family is logged on `logger` as
// "[<sim_id>] Error attaching client: <error>" and gives None.
using ClientFactory = std::function<py::object(py::object run_id, py::object sim_id, py::object sim_name,
                                               py::object address)>;
NUVRA_API py::object attach_client(py::handle self, py::object sim_id, py::object sim_name, const Logger& logger,
                                   const ClientFactory& make);

// A remote component manager: a BaseMgr whose constructor picks `kubernetes_class` for a run
// inside a Kubernetes job and `docker_class` otherwise (both from `targets_module`), and whose
// sim_create_client calls `client_module`.make with the keyword remote_url (and version, when
// `passes_version`).
struct RemoteManagerKind {
  std::string class_name;
  std::string resource_name;
  std::string targets_module;
  std::string docker_class;
  std::string kubernetes_class;
  std::string client_module;
  bool passes_version = false;
  std::string doc;
};
NUVRA_API py::object bind_remote_manager(py::module_& m, const RemoteManagerKind& kind);

}  // namespace nuvra
