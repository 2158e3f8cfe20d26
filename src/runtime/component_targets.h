// What the component targets share: their constructors' argument checks, the log relay of a
// container, the class body of a remote component server run as a local container, and the
// constructor of a Kubernetes component target.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "runtime/export.h"
#include "runtime/log.h"

namespace nuvra {
namespace py = pybind11;

// Checks a target's `port`, then its `id`, and returns the port: a number converts to an
// integer (1337.0 -> 1337), anything else is "argument 'port' must be int, not <type>"; `id`
// must be exactly text ("argument 'id' must be str, not <type>", subclasses refused).
NUVRA_API long checked_target_port(py::handle id, py::handle port);

// The module globals a target constructor's signature names: SimStrategy, TrainerConfig,
// TrainerConfigBase, ResourcesConfig and _DEFAULT_RESOURCE_CONFIG (the one resources configuration
// validated from an empty mapping, shared by every call that omits it).
NUVRA_API void set_target_signature_globals(py::module_& m);

// The body of a Docker target's relay thread: the log of `self.container_id` (through the docker
// module's get_container) logged as "[" + id + "]" + each stripped line.
NUVRA_API void relay_container_logs(py::handle self, const Logger& logger);

// Binds on `m` the class `name` (bases in order, the target strategy base first): a remote
// component server run as a local container of `image`, reached at localhost:<port>. Sets the
// module globals it reads (docker_util, settings, logger and the signature globals).
NUVRA_API py::object bind_component_docker_target(py::module_& m, const std::string& name, const std::string& image,
                                                  std::vector<py::object> bases, const std::string& doc);

// The CPU and memory a Kubernetes component target's pod requests (quantity texts).
struct PodRequests {
  std::string cpu;
  std::string memory;
};

// Binds on `m` the class `name`, a BaseKuberenetesTarget whose pod runs `image` (empty: the
// configured kubernetes_job image) and requests `requests`.
NUVRA_API py::object bind_pod_target(py::module_& m, const std::string& name, const std::string& image,
                                     PodRequests requests, const std::string& doc);

}  // namespace nuvra
