// nuvra_core.networking.remote_perceptor.server: serves one remote perceptor (a ServerNuvra instance) over
// gRPC or HTTP.
#include "nuvra_core/networking/remote_perceptor/service.h"
#include "runtime/module.h"

NUVRA_MODULE(server, m) {
  m.doc() = "The remote-perceptor protocol server.";
  static const nuvra::HookServerSpec spec{&remote_perceptor::service(), "nuvra_core.networking.remote_perceptor.server",
                                          "PerceptorServer", "nuvra_core.networking.remote_perceptor.hostnative"};
  nuvra::define_hook_server(m, &spec);
}
