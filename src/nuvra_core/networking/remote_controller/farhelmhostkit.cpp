// nuvra_core.networking.remote_controller.farhelmhostkit: remote-controller servers as child processes,
// clients by address or path, a sample-and-step benchmark and the demo container.
#include "nuvra_core/networking/hostkit.h"

namespace {
const Kind kFarHelm{
    .module = "nuvra_core.networking.remote_controller.farhelmhostkit", .kind_dir = "remote_controller",
    .port = 1708, .script = "isolation_server/server.py", .client_sim_id = "my-controller-id", .simulator = false,
    .package_pythonpath = true, .start_budget = 5.0, .start_interval = 0.05, .notice_exit = false,
    .remote_url_routes = false, .demo = Demo::kPlain, .image = "nuvrainc/remote-controller-cicd",
    .dockerfile = "isolation_server/Dockerfile", .context = "isolation_server", .build_arg = nullptr,
    .build_line = "Building the remote controller image '%s'", .start_line = "Starting the remote controller container"};
}  // namespace

NUVRA_MODULE(farhelmhostkit, m) {
  define(m, &kFarHelm,
         "Remote-controller servers as child processes, remote-controller clients, a benchmark and the demo "
         "container.");
}
