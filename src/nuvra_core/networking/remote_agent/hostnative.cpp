// nuvra_core.networking.remote_agent.hostnative: ServerNuvra, the interface a remote agent implements.
#include <vector>

#include "runtime/module.h"

namespace {

struct Hook {
  const char* name;
  std::vector<std::string> params;
  const char* doc;
};

// In the order the protocol dispatches them; each is awaited with the request's decoded fields.
const std::vector<Hook>& hooks() {
  static const std::vector<Hook> table = {
      {"make", {"self", "remote_url"},
       "Prepares the agent before its first episode; remote_url (text, possibly empty) is the address the caller "
       "gives for fetching the agent. The result is not sent."},
      {"reset", {"self"}, "Starts a new episode. The result is not sent."},
      {"close", {"self"}, "Releases what the agent holds: the caller sends nothing more. The result is not sent."},
      {"compute_reward", {"self", "transformed_sensors", "action", "sim_reward"},
       "Returns the step's reward (a number) from the transformed sensors, the action taken and the simulator's "
       "own reward."},
      {"compute_action_mask", {"self", "transformed_sensors", "action"},
       "Returns which actions are allowed next: None allows every one, else one flag per action."},
      {"compute_success_criteria", {"self", "transformed_sensors", "action"},
       "Returns True when the agent's goal is met at this step (a bool, sent as it is)."},
      {"compute_termination", {"self", "transformed_sensors", "action"},
       "Returns True when the episode should end for this agent (a bool, sent as it is)."},
      {"transform_sensors", {"self", "sensors", "action"},
       "Returns the sensors as this agent sees them, from the simulator's sensors and the last action; the other "
       "hooks receive the result as transformed_sensors."},
      {"transform_action", {"self", "transformed_sensors", "action"},
       "Returns the action sent to the simulator, made from the agent's action."},
      {"filtered_sensor_space", {"self"}, "Returns the names of the sensors this agent reads (a list of text)."},
      {"get_custom_action_space", {"self"},
       "Returns a Gymnasium space that replaces the orchestration's action space, or None to keep it."},
  };
  return table;
}

}  // namespace

NUVRA_MODULE(hostnative, m) {
  m.doc() = "The remote-agent implementation interface.";
  nuvra::Class cls(m, "ServerNuvra", {nuvra::import("abc", "ABC")});
  cls.doc(
      "A remote agent behind the remote-agent protocol; also offered as nuvra_core.networking.RemoteAgentServerNuvra.\n\n"
      "Subclass it and write every hook below as a coroutine (async def); the server refuses a class that lacks one "
      "or has a public method that is not a coroutine. An error a hook raises reaches the caller as a remote error "
      "record and the server goes on serving. The base hooks raise NotImplementedError when awaited.");
  for (const Hook& hook : hooks()) cls.bare_abstract(hook.name, hook.params, true);
  py::object built = cls.build();
  for (const Hook& hook : hooks()) built.attr("__dict__")[hook.name].attr("__doc__") = py::str(hook.doc);
}
