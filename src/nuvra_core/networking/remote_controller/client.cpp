// nuvra_core.networking.remote_controller.client: the client of a remote-controller server, over gRPC or HTTP.
#include "nuvra_core/networking/remote_controller/service.h"
#include "runtime/module.h"

NUVRA_MODULE(client, m) {
  m.doc() = "The remote-controller client.";
  static const nuvra::HookClientSpec spec{&remote_controller::service(), "nuvra_core.networking.remote_controller.client",
                                          "A client of one remote-controller server; await init() before the first call "
                                          "(with a remote_url it also sends make())."};
  nuvra::define_hook_client(m, &spec);
}
