// nuvra_core.config.drillhere: a simulator that already runs at an address.
#include "runtime/module.h"

NUVRA_MODULE(drillhere, m) {
  m.doc() = "The local target section: a simulator server the user started.";
  nuvra::Model(m, "TrainerTargetLocalConfig")
      .doc("A simulator server already running at `address` (host:port).")
      .field("address", "str")
      .field("protocol", "str", "'grpc'")
      .build();
}
