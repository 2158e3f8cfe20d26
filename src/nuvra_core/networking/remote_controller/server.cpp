// nuvra_core.networking.remote_controller.server: serves one remote controller (a ServerNuvra instance) over
// gRPC or HTTP.
#include "nuvra_core/networking/remote_controller/service.h"
#include "runtime/module.h"

NUVRA_MODULE(server, m) {
  m.doc() = "The remote-controller protocol server.";
  static const nuvra::HookServerSpec spec{&remote_controller::service(), "nuvra_core.networking.remote_controller.server",
                                          "ControllerServer", "nuvra_core.networking.remote_controller.hostnative"};
  nuvra::define_hook_server(m, &spec);
}
