// nuvra_core.networking.remote_perceptor.hostnative: ServerNuvra, the interface a remote perceptor
// implements behind the remote-perceptor protocol.
#include "runtime/hookservice.h"
#include "runtime/module.h"

NUVRA_MODULE(hostnative, m) {
  m.doc() = "The remote-perceptor implementation interface.";
  nuvra::Class(m, "ServerNuvra", {nuvra::import("abc", "ABC")})
      .doc("A remote perceptor behind the remote-perceptor protocol: every operation is a coroutine. Only perceive "
           "must be written; make, reset and close do nothing by default, and action_space_sample and step (the "
           "exchange a benchmark times) raise NotImplementedError unless a perceptor offers them.")
      .method("make", {"self", "remote_url"}, nuvra::hook_does_nothing_with)
      .method("reset", {"self"}, nuvra::hook_does_nothing)
      .bare_abstract("perceive", {"self", "obs_spec", "obs"}, true, "'Optional[Dict[str, Any]]'")
      .method("action_space_sample", {"self"}, nuvra::hook_not_offered)
      .method("step", {"self", "action"}, nuvra::hook_not_offered_with)
      .method("close", {"self"}, nuvra::hook_does_nothing)
      .build();
}
