// nuvra_core.drillkinds: the kinds of target a training run can have.
#include "runtime/module.h"

NUVRA_MODULE(drillkinds, m) {
  m.doc() = "The target kinds of a training run.";
  nuvra::Class(m, "TrainerTargetEnum", {py::module_::import("builtins").attr("str"), nuvra::import("enum", "Enum")})
      .doc("Where a run's simulators live; each member is also its text value.")
      .attr("LOCAL", py::str("local"))
      .attr("DOCKER", py::str("docker"))
      .attr("KUBERNETES", py::str("kubernetes"))
      .attr("KUBERNETES_JOB", py::str("kubernetes_job"))
      .attr("NUVRA", py::str("nuvra"))
      .attr("V2", py::str("v2"))
      .build();
}
