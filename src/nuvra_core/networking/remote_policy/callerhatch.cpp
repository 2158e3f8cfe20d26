// nuvra_core.networking.remote_policy.callerhatch: ClientInterface, what a remote-policy client offers.
#include "runtime/module.h"

NUVRA_MODULE(callerhatch, m) {
  m.doc() = "The remote-policy client interface.";
  nuvra::Class(m, "ClientInterface", {nuvra::import("abc", "ABC")})
      .doc("A client of one remote policy: made ready with make(remote_url), then asked for actions and "
           "model updates until close().")
      .bare_abstract("make", {"self", "remote_url"}, true)
      .bare_abstract("close", {"self"}, true)
      .bare_abstract("compute_action", {"self", "inputs"}, true)
      .bare_abstract("update_policy", {"self", "model_path"}, true)
      .bare_abstract("get_policy_info", {"self"}, true)
      .bare_abstract("reset", {"self"}, true)
      .build();
}
