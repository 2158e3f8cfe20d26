// nuvra_core.networking.remote_perceptor.client: the client of a remote-perceptor server, over gRPC or HTTP.
#include "nuvra_core/networking/remote_perceptor/service.h"
#include "runtime/module.h"

// Hands the remote-perceptor service description to the shared hook client definition. The spec is
// static because it is passed by address, so the pointer stays valid after the module's
// initialisation returns.
NUVRA_MODULE(client, m) {
  m.doc() = "The remote-perceptor client.";
  static const nuvra::HookClientSpec spec{&remote_perceptor::service(), "nuvra_core.networking.remote_perceptor.client",
                                          "A client of one remote-perceptor server; await init() before the first call "
                                          "(with a remote_url it also sends make())."};
  nuvra::define_hook_client(m, &spec);
}
