// nuvra_core.networking.podstraightkit: the Kubernetes direct mode. A training job goes
// straight to the in-cluster training controller through a kubectl port forward.
#include <optional>
#include <string>

#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/optional_import.h"

namespace {

constexpr const char* kControllerResource = "deployment/nuvra-k8s-controller";
constexpr long kControllerPort = 8080;
constexpr const char* kNamespace = "nuvra-train";
constexpr const char* kProbeDeployment = "k8s-controller";
constexpr double kForwardWait = 2.0;  // seconds for the forward to come up
constexpr double kForwardPoll = 0.1;

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.networking.podstraightkit");
  return logger;
}

py::module_ self() { return py::module_::import("nuvra_core.networking.podstraightkit"); }

// The controller's local port: 8080, a module attribute so that a test can move it off a
// port the machine may already use.
long controller_port() { return nuvra::int_argument<long>(self().attr("_CONTROLLER_PORT"), "_CONTROLLER_PORT"); }

// The forward and the controller's URL name one loopback address: with "localhost" kubectl may
// hold only one of 127.0.0.1 and ::1, and the client reach another process on the other.
constexpr const char* kForwardAddress = "127.0.0.1";

std::string controller_url() { return std::string("http://") + kForwardAddress + ":" + std::to_string(controller_port()); }

// The payload is built on a copy of the flags, so the caller's dry-run switch stays as it was.
py::object generate_job_config(py::object config, py::object orchestration) {
  py::object flags = config.attr("flags").attr("model_copy")(py::arg("deep") = true);
  py::object job = nuvra::import("nuvra_core.config.drillsetup", "TrainerJobConfig")(
      py::arg("env") = config.attr("env"), py::arg("flags") = flags, py::arg("trainer") = config.attr("trainer"),
      py::arg("meta") = config.attr("meta"), py::arg("orchestration") = orchestration.attr("to_json")());
  py::object kubernetes = config.attr("target").attr("kubernetes");
  if (!py::bool_(config.attr("flags").attr("dry_run_enabled")) && !kubernetes.is_none()) {
    py::object job_target = nuvra::import("nuvra_core.config.drillpodbatch", "TrainerTargetKubernetesJobConfig")(
        py::arg("image") = kubernetes.attr("image"), py::arg("namespace") = kubernetes.attr("namespace"),
        py::arg("namespace_sims") = kubernetes.attr("namespace_sims"), py::arg("job_id") = py::none(),
        py::arg("k8s_id") = py::none(), py::arg("regcred") = py::none(), py::arg("port_forward") = false,
        py::arg("protocol") = "grpc", py::arg("node_selector_agentpool") = "simscpu");
    job.attr("target") =
        nuvra::import("nuvra_core.config.drillsetup", "TrainerTargetConfig")(py::arg("kubernetes_job") = job_target);
    return job;
  }
  job.attr("target") = config.attr("target");
  job.attr("flags").attr("dry_run_enabled") = false;
  return job;
}

// A port another process holds would take the job, secrets and all: refused before kubectl starts.
void require_free_port(long port) {
  py::module_ socket = py::module_::import("socket");
  py::object probe = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
  bool taken = false;
  try {
    // As kubectl binds: a port left in TIME_WAIT by an earlier forward is free.
    probe.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
    probe.attr("bind")(py::make_tuple(kForwardAddress, port));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    taken = true;
  }
  probe.attr("close")();
  if (taken)
    nuvra::plain_error("The local port " + std::to_string(port) + " is already in use, so it cannot forward to the controller");
}

py::object open_forward(const std::string& namespace_) {
  require_free_port(controller_port());
  py::object forwarder = nuvra::import("nuvra_core.networking.podkit", "PortForwarder")(
      kControllerResource, kControllerPort, py::arg("local_port") = controller_port(),
      py::arg("namespace") = namespace_, py::arg("address") = kForwardAddress);
  forwarder.attr("start")();
  return forwarder;
}

// Nothing is sent until kubectl itself reports that it listens on the local port.
nuvra::Task await_forward(py::object forwarder) {
  py::module_ asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("get_running_loop")();
  const double deadline = nuvra::float_argument(loop.attr("time")(), "clock") + kForwardWait;
  for (;;) {
    py::object process = forwarder.attr("process");
    const bool running = !process.is_none() && process.attr("poll")().is_none();
    if (running && py::bool_(forwarder.attr("forwarding").attr("is_set")())) co_return py::none();
    if (!process.is_none() && !running) nuvra::plain_error("The port forward to the controller has ended");
    if (nuvra::float_argument(loop.attr("time")(), "clock") >= deadline)
      nuvra::plain_error("The port forward to the controller did not start within " +
                                        std::to_string(static_cast<int>(kForwardWait)) + " seconds");
    co_await asyncio.attr("sleep")(kForwardPoll);
  }
}

// The forward is stopped off the loop (killing and reaping the child blocks); on cancellation
// it is stopped at once, before the cancellation goes on.
nuvra::Task close_forward(py::object forwarder, const std::optional<py::error_already_set>& failure) {
  if (failure && !nuvra::is_ordinary(*failure)) {
    forwarder.attr("stop")();
  } else {
    co_await nuvra::import("asyncio", "to_thread")(forwarder.attr("stop"));
  }
  log().info("Stopping the port forwarding");
  co_return py::none();
}

nuvra::Task submit_job(py::object config, py::object orchestration, long training_cycles, std::string namespace_) {
  py::object forwarder = py::none();
  bool submitted = false;
  std::optional<py::error_already_set> failure;
  try {
    config.attr("trainer").attr("training_cycles") = training_cycles;
    py::object job = self().attr("_generate_job_config")(config, orchestration);
    log().info("Opening port-forward to controller");
    forwarder = open_forward(namespace_);
    co_await await_forward(forwarder);
    const std::string job_id = nuvra::str_text(nuvra::import("nuvra_core.networking.podkit", "random_id")());
    log().info("Submitting job with ID " + job_id);
    py::object api = self().attr("APIController")(controller_url());
    // The controller needs the run's real credentials; only this payload reveals them.
    py::dict context;
    context["reveal_secrets"] = true;
    py::object payload = job.attr("model_dump_json")(py::arg("context") = context);
    co_await api.attr("direct_mode").attr("submit")(py::arg("job_id") = job_id, py::arg("serialized_trainer") = payload);
    log().info("Job submitted successfully");
    submitted = true;
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) log().error("Unable to submit job: " + nuvra::str_text(e.value()));
    else failure = std::move(e);
  }
  if (!forwarder.is_none()) co_await close_forward(forwarder, failure);
  if (failure) throw *failure;
  co_return py::bool_(submitted);
}

bool is_direct_mode_available() {
  try {
    py::module_ m = self();
    m.attr("config").attr("load_kube_config")();
    m.attr("client").attr("AppsV1Api")().attr("read_namespaced_deployment")(kProbeDeployment, kNamespace);
    return true;
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().debug("Unable to load Kubernetes config: " + nuvra::str_text(e.value()));
    return false;
  }
}

nuvra::Task get_direct_mode_jobs() {
  py::object forwarder = py::none();
  py::object jobs = py::list();
  std::optional<py::error_already_set> failure;
  try {
    forwarder = open_forward(kNamespace);
    co_await await_forward(forwarder);
    py::object api = self().attr("APIController")(controller_url());
    jobs = co_await api.attr("admin").attr("list_jobs")();
  } catch (py::error_already_set& e) {
    if (nuvra::is_ordinary(e)) log().error("Unable to retrieve direct mode jobs: " + nuvra::str_text(e.value()));
    else failure = std::move(e);
  }
  if (!forwarder.is_none()) co_await close_forward(forwarder, failure);
  if (failure) throw *failure;
  co_return jobs;
}

}  // namespace

NUVRA_MODULE(podstraightkit, m) {
  m.doc() = "The Kubernetes direct mode: training jobs submitted straight to the in-cluster controller.";
  m.attr("logger") = log().object();
  m.attr("_CONTROLLER_PORT") = kControllerPort;
  // The maker's API package may not be installed: the module imports either way.
  m.attr("APIController") = nuvra::import_or_stand_in(
      "nuvra_api.controller.main", "APIController", m,
      "nuvra_api is not installed: the Kubernetes direct mode needs nuvra_api.controller.main.APIController");
  m.attr("client") = py::module_::import("kubernetes.client");
  m.attr("config") = py::module_::import("kubernetes.config");
  nuvra::def(m, "_generate_job_config", {"config", "orchestration"}, generate_job_config,
             "The Kubernetes job configuration (TrainerJobConfig) of a run; its dry-run switch is off.");
  nuvra::def(
      m, "submit_job", {"config", "orchestration", "training_cycles: int = 100", "namespace: str = 'nuvra-train'"},
      [](py::object config, py::object orchestration, py::object training_cycles, py::object namespace_) {
        const long cycles = nuvra::whole_number(training_cycles, "training_cycles");
        nuvra::require_type(namespace_, &PyUnicode_Type, "namespace");
        return submit_job(config, orchestration, cycles, nuvra::name_text(namespace_, "namespace"));
      },
      "Submits the run to the training controller through a port forward; True once it was accepted.\n\n"
      "Ordinary failures are logged and answered False.");
  nuvra::def(m, "is_direct_mode_available", {}, is_direct_mode_available,
             "Whether the local Kubernetes configuration reaches a cluster in which the controller runs.");
  nuvra::def(m, "get_direct_mode_jobs", {}, get_direct_mode_jobs,
             "The controller's job list, or an empty list when it cannot be read.");
}
