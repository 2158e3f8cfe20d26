// The Docker simulator target: the configured simulator image run as a container on the local
// Docker Engine, through the Docker target base.
#include "runtime/argcheck.h"
#include "runtime/component_targets.h"
#include "runtime/module.h"

namespace {

// Defines SimDocker, a thin subclass of BaseDockerTarget for the configured simulator image. Its
// constructor checks the port, takes the Docker section out of the config and insists on an image
// before it runs the base constructor. start checks the type of the version and leaves the rest to
// the base.
py::object base() { return nuvra::import("nuvra_core.networking.targets", "BaseDockerTarget"); }

void init_target(py::object self, py::object id, py::object config, py::object port, py::object resource_config) {
  const long number = nuvra::checked_target_port(id, port);
  // Keeps just the Docker section on the object, while the base constructor receives the whole
  // config. The image is read back from this attribute after the base has run.
  self.attr("config") = config.attr("target").attr("docker");
  // Tests truth, so None and blank text are both refused before the base constructor runs.
  if (!py::bool_(self.attr("config").attr("image")))
    nuvra::plain_error("Docker strategy requires an 'image' to be provided in the config.");
  base().attr("__init__")(self, id, config, number, resource_config);
  // After the base, which clears `image`.
  self.attr("image") = self.attr("config").attr("image");
}

}  // namespace

NUVRA_MODULE(worldcrate, m) {
  m.doc() = "SimDocker: the configured simulator image run as a local Docker container.";
  m.attr("docker_util") = py::module_::import("nuvra_core.utils.docker");
  m.attr("logger_util") = py::module_::import("nuvra_core.utils.logger");
  m.attr("logger") = m.attr("logger_util").attr("get_logger")("nuvra_core.networking.sim.targets.worldcrate");
  m.attr("settings") = nuvra::import("nuvra_core.settings", "settings");
  // Runs before the class is built, because the init signature below refers to names such as
  // _DEFAULT_RESOURCE_CONFIG.
  nuvra::set_target_signature_globals(m);
  m.attr("BaseDockerTarget") = base();
  nuvra::Class(m, "SimDocker", {m.attr("BaseDockerTarget")})
      .doc("The simulator image of `config.target.docker.image` (required) run as the container named "
           "after the target id, reached at localhost:<port>.")
      .init({"self", "id: str", "config: TrainerConfig", "port: int",
             "_resource_config: ResourcesConfig = _DEFAULT_RESOURCE_CONFIG"},
            init_target)
      .method("start", {"self", "version: str = ''"},
              [](py::object self, py::object version) {
                nuvra::require_type(version, &PyUnicode_Type, "version");
                // Called on the base class with self passed explicitly; going through self.start
                // would call this override again.
                base().attr("start")(self, version);
              })
      .build();
}
