// The hand-off of a run: Kubernetes and hosted targets are submitted as jobs instead of being
// trained here; the answer true tells the caller to go no further.
#include "nuvra_core/drillcore.h"
#include "runtime/argcheck.h"

namespace drillcore {
namespace {

py::object job_api() { return imported("APINoCode")(py::str(nuvra::name_text(settings().attr("URL_API"), "URL_API") + "/v1")).attr("jobs"); }

nuvra::Task handle_kubernetes_body(py::object self, py::object orchestration, long cycles) {
  py::object config = self.attr("config");
  py::object kind = target_type(self);
  py::int_ count(cycles);
  if (is_target(kind, "KUBERNETES")) {
    if (nuvra::truthy(config.attr("target").attr("kubernetes").attr("is_dev"))) {
      log().info("Development mode enabled. Submitting the job directly - logs will only be available inside the cluster.");
      py::object submitted = co_await imported("podstraightkit").attr("submit_job")(config, orchestration, count);
      // A refused submission is logged by submit_job; the caller must not take it for a running job.
      if (!nuvra::truthy(submitted))
        nuvra::raise(nuvra::ErrorKind::kRuntime,
                     "The job could not be submitted to the training controller (the reason is logged above)");
    } else {
      log().info("Submitting the orchestration to remote Kubernetes cluster. Logs will be streamed to the no-code app.");
      co_await job_api().attr("submit_kubernetes")(config, orchestration, count);
    }
    co_return py::bool_(true);
  }
  if (is_target(kind, "NUVRA")) {
    log().info("Submitting job to Nuvra");
    co_await job_api().attr("submit_nuvra")(config, orchestration, count);
    co_return py::bool_(true);
  }
  co_return py::bool_(false);
}

}  // namespace

py::object handle_kubernetes(const nuvra::HookMaker& hooks) {
  return hooks.method(
      "handle_kubernetes", {"self", "orchestration: Orchestration", "train_cycles: int"},
      [](py::object self, py::object orchestration, py::object cycles) {
        return handle_kubernetes_body(self, orchestration, nuvra::whole_number(cycles, "train_cycles"));
      },
      "Submits a Kubernetes or hosted run as a job and answers True; answers False for every other target.");
}

}  // namespace drillcore
