// nuvra_core.networking.remote_agent.farbrainhostkit: remote-agent servers as child processes, clients
// by address or path, a sample-and-step benchmark and the demo container.
#include "nuvra_core/networking/hostkit.h"

namespace {
const Kind kFarBrain{
    .module = "nuvra_core.networking.remote_agent.farbrainhostkit", .kind_dir = "remote_agent", .port = 1706,
    .script = "isolation_server/server.py", .client_sim_id = "my-sim-id", .simulator = false,
    .package_pythonpath = true, .start_budget = 30.0, .start_interval = 0.1, .notice_exit = true,
    .remote_url_routes = false, .demo = Demo::kPlain, .image = "nuvrainc/remote-agent-cicd",
    .dockerfile = "isolation_server/Dockerfile", .context = "isolation_server", .build_arg = nullptr,
    .build_line = "Building the remote agent image '%s'", .start_line = "Starting the remote agent container"};
}  // namespace

NUVRA_MODULE(farbrainhostkit, m) {
  define(m, &kFarBrain,
         "Remote-agent servers as child processes, remote-agent clients, a benchmark and the demo container.");
}
