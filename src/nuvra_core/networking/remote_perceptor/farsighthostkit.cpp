// nuvra_core.networking.remote_perceptor.farsighthostkit: remote-perceptor servers as child processes,
// clients by address or path (the perceptor component's way to cluster perceptors), a benchmark and the
// demo container.
#include "nuvra_core/networking/hostkit.h"

namespace {
const Kind kFarSight{
    .module = "nuvra_core.networking.remote_perceptor.farsighthostkit", .kind_dir = "remote_perceptor",
    .port = 1707, .script = "isolation_server/server.py", .client_sim_id = "my-sim-id", .simulator = false,
    .package_pythonpath = false, .start_budget = 5.0, .start_interval = 0.05, .notice_exit = false,
    .remote_url_routes = true, .demo = Demo::kPlain, .image = "nuvra/sim-cicd",
    .dockerfile = "../../tests/config/docker/sim-demo/Dockerfile", .context = "../../../../",
    .build_arg = "nuvra_core/tests/config/docker/sim-demo", .build_line = "Building the sim image 'sim-cicd'",
    .start_line = "Starting the sim container"};
}  // namespace

NUVRA_MODULE(farsighthostkit, m) {
  define(m, &kFarSight,
         "Remote-perceptor servers as child processes, remote-perceptor clients, a benchmark and the demo "
         "container.");
}
