// nuvra_core.networking.remote_policy.callersetup: how a remote-policy client reaches its server.
#include "runtime/module.h"

NUVRA_MODULE(callersetup, m) {
  m.doc() = "The configuration of a client of a remote policy server.";
  nuvra::Model(m, "ClientConfig")
      .doc("Where a remote policy server listens (its Redis URL and streams) and how long a client waits for it.")
      .field("remote_url", "str", "'redis://localhost:6379'")
      .field("timeout", "float", "30.0")
      .field("max_retries", "int", "3")
      .field("compute_action_topic", "str", "'nuvra.compute_action'")
      .field("update_policy_topic", "str", "'nuvra.update_policy'")
      .field("output_topic", "str", "'nuvra.policy_output'")
      .build();
}
