// nuvra_core.orchestration.agent.goals.aimheading: DirectionEnum, the two directions as integers.
#include "runtime/module.h"

NUVRA_MODULE(aimheading, m) {
  m.doc() = "DirectionEnum: POSITIVE and NEGATIVE as the integers 1 and 2.";
  nuvra::Class(m, "DirectionEnum", {nuvra::import("enum", "Enum")})
      .attr("POSITIVE", py::int_(1))
      .attr("NEGATIVE", py::int_(2))
      .build();
}
