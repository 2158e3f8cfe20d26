// nuvra_core.networking.remote_agent.hostnative: ServerNuvra, the interface a remote agent implements.
#include "runtime/module.h"

NUVRA_MODULE(hostnative, m) {
  m.doc() = "The remote-agent implementation interface.";
  nuvra::Class(m, "ServerNuvra", {nuvra::import("abc", "ABC")})
      .doc("A remote agent behind the remote-agent protocol: every operation is a coroutine.")
      .bare_abstract("make", {"self", "remote_url"}, true)
      .bare_abstract("reset", {"self"}, true)
      .bare_abstract("close", {"self"}, true)
      .bare_abstract("compute_reward", {"self", "transformed_sensors", "action", "sim_reward"}, true)
      .bare_abstract("compute_action_mask", {"self", "transformed_sensors", "action"}, true)
      .bare_abstract("compute_success_criteria", {"self", "transformed_sensors", "action"}, true)
      .bare_abstract("compute_termination", {"self", "transformed_sensors", "action"}, true)
      .bare_abstract("transform_sensors", {"self", "sensors", "action"}, true)
      .bare_abstract("transform_action", {"self", "transformed_sensors", "action"}, true)
      .bare_abstract("filtered_sensor_space", {"self"}, true)
      .bare_abstract("get_custom_action_space", {"self"}, true)
      .build();
}
