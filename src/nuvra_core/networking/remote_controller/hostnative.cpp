// nuvra_core.networking.remote_controller.hostnative: ServerNuvra, the interface a remote controller
// implements behind the remote-controller protocol.
#include "runtime/hookservice.h"
#include "runtime/module.h"

NUVRA_MODULE(hostnative, m) {
  m.doc() = "The remote-controller implementation interface.";
  nuvra::Class(m, "ServerNuvra", {nuvra::import("abc", "ABC")})
      .doc("A remote controller behind the remote-controller protocol: every operation is a coroutine. The five "
           "controller hooks must be written; make, reset and close do nothing by default, and action_space_sample "
           "and step (the exchange a benchmark times) raise NotImplementedError unless a controller offers them.")
      .method("make", {"self", "remote_url", "version"}, nuvra::hook_does_nothing_with_two)
      .method("reset", {"self"}, nuvra::hook_does_nothing)
      .bare_abstract("compute_action", {"self", "transformed_sensors"}, true)
      .bare_abstract("compute_success_criteria", {"self", "transformed_sensors", "action"}, true)
      .bare_abstract("compute_termination", {"self", "transformed_sensors", "action"}, true)
      .bare_abstract("transform_sensors", {"self", "sensors", "action"}, true)
      .bare_abstract("filtered_sensor_space", {"self"}, true)
      .method("action_space_sample", {"self"}, nuvra::hook_not_offered)
      .method("step", {"self", "action"}, nuvra::hook_not_offered_with)
      .method("close", {"self"}, nuvra::hook_does_nothing)
      .build();
}
