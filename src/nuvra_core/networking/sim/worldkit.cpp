// nuvra_core.networking.sim.worldkit: the older simulator utilities. Its servers and clients
// are worldhostkit's, looking up this module's own names and logger; its demo container
// steps are its own (one probe under assertions, one build argument).
#include "nuvra_core/networking/hostkit.h"

namespace {
const Kind kWorldKit{
    .module = "nuvra_core.networking.sim.worldkit", .kind_dir = "sim", .port = 1337,
    .script = "../../examples/demo/sim/server.py", .client_sim_id = "my-sim-id", .simulator = true,
    .package_pythonpath = false, .start_budget = 5.0, .start_interval = 0.05, .notice_exit = false,
    .remote_url_routes = false, .demo = Demo::kPlain, .image = "nuvrainc/sim-cicd",
    .dockerfile = "../../examples/sim-cicd/Dockerfile", .context = "../../../../",
    .build_arg = "nuvra_core/nuvra_core/examples/sim-cicd/module",
    .build_line = "Building the sim image 'sim-cicd' from examples/sim-cicd", .start_line = "Starting the sim container"};
}  // namespace

NUVRA_MODULE(worldkit, m) {
  define(m, &kWorldKit,
         "Simulator servers as child processes, simulator clients, a step benchmark and the demo container.");
}
