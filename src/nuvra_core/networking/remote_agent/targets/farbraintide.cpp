// The remote agent Docker target that also carries the event-stream processor base: the container
// side is RemoteAgentDocker's; the stream operations are EventBase's, on its defaults.
#include "runtime/component_targets.h"
#include "runtime/module.h"

NUVRA_MODULE(farbraintide, m) {
  m.doc() = "RemoteAgentEventBase: the remote agent container target with the event-stream base.";
  m.attr("EventBase") = nuvra::import("nuvra_core.networking.tidecore", "EventBase");
  // start and stop run the container; EventBase's stream loop is not reachable through them.
  nuvra::bind_component_docker_target(
      m, "RemoteAgentEventBase", "nuvrainc/remote-agent:latest",
      {nuvra::import("nuvra_core.networking.strategy", "SimStrategy"), m.attr("EventBase")},
      "The remote agent container target of RemoteAgentDocker, with EventBase's stream operations "
      "(connect, read, acknowledge, publish) on their defaults. Abstract until a subclass supplies "
      "process_message.");
}
