// nuvra_core.config.drillnative: the hosted training service.
#include "runtime/module.h"

NUVRA_MODULE(drillnative, m) {
  m.doc() = "The hosted training-service target section.";
  nuvra::Model(m, "TrainerTargetNuvraConfig")
      .doc("Training on the hosted service: the simulator image and the service plan.")
      .field("image", "str")
      .field("plan", "str")
      .field("protocol", "str", "'grpc'")
      .build();
}
