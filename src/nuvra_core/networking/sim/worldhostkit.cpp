// nuvra_core.networking.sim.worldhostkit: simulator servers as child processes, clients by
// address or path, a step benchmark and the demo simulator container, for developers and tests.
#include "nuvra_core/networking/hostkit.h"

namespace {
const Kind kWorldHostKit{
    .module = "nuvra_core.networking.sim.worldhostkit", .kind_dir = "sim", .port = 1337,
    .script = "../../examples/demo/sim/server.py", .client_sim_id = "my-sim-id", .simulator = true,
    .package_pythonpath = false, .start_budget = 5.0, .start_interval = 0.05, .notice_exit = false,
    .remote_url_routes = false, .demo = Demo::kWorldHost, .image = "nuvrainc/sim-cicd",
    .dockerfile = "../../examples/sim-cicd/Dockerfile", .context = "../../../../", .build_arg = nullptr,
    .build_line = "Building the sim image 'sim-cicd' from examples/sim-cicd", .start_line = "Starting the sim container"};
}  // namespace

NUVRA_MODULE(worldhostkit, m) {
  define(m, &kWorldHostKit,
         "Simulator servers as child processes, simulator clients, a step benchmark and the demo container.");
}
