// nuvra_core.drillkinds: the kinds of target a training run can have.
#include "runtime/module.h"

NUVRA_MODULE(drillkinds, m) {
  m.doc() = "The target kinds of a training run.";
  nuvra::text_enum(m, "TrainerTargetEnum", "Where a run's simulators live; each member is also its text value.",
                   {{"LOCAL", "local"},
                    {"DOCKER", "docker"},
                    {"KUBERNETES", "kubernetes"},
                    {"KUBERNETES_JOB", "kubernetes_job"},
                    {"NUVRA", "nuvra"},
                    {"V2", "v2"}});
}
