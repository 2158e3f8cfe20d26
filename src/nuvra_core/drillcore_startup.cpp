// The start-up sequence of TrainerBase: six steps, each announced by a rule line, after which
// the trainer counts as initialised. A dry run or a refused orchestration ends it early.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "nuvra_core/drillcore.h"
#include "runtime/argcheck.h"
#include "runtime/file_writes.h"
#include "runtime/private_dirs.h"
#include "runtime/unpacking.h"

namespace drillcore {
namespace {

void require_uninitialized(py::handle self) {
  if (nuvra::truthy(self.attr("_is_initialized"))) nuvra::runtime_error("Trainer already initialized");
}

void header(py::handle self, const char* text) { self.attr("print_log_line")(text); }

nuvra::Task init_body(py::object self, py::object orchestration, long cycles) {
  require_uninitialized(self);
  header(self, "Init System");
  co_await self.attr("init_system")();
  header(self, "Init Orchestration");
  co_await self.attr("init_orchestration")(orchestration);
  // A dry run has written the job configuration and closed the trainer: nothing is trained.
  if (nuvra::truthy(self.attr("config").attr("flags").attr("dry_run_enabled"))) co_return py::none();
  header(self, "Init Distributed Cluster");
  py::object modules = orchestration.attr("get_remote_loaded_modules")();
  py::object dependencies = orchestration.attr("get_remote_dependencies")();
  co_await self.attr("init_cluster")(modules, dependencies);
  header(self, "Init Simulator");
  co_await self.attr("init_simulator")();
  header(self, "Init Historian");
  co_await self.attr("init_historian")();
  header(self, "Init Trainer");
  co_await self.attr("init_trainer")(orchestration.attr("get_remote_loaded_modules")(), cycles);
  self.attr("_is_initialized") = true;
  co_return py::none();
}

// The working directory is derived from the configured one each time, so a retried start-up
// does not add the orchestration id twice; a directory the user set since then is kept.
void settle_working_directory(py::handle self, py::handle orchestration) {
  py::object config = self.attr("config");
  py::object kind = target_type(self);
  if (!is_target(kind, "KUBERNETES") && !is_target(kind, "KUBERNETES_JOB") && !is_target(kind, "NUVRA")) {
    py::object current = config.attr("active_working_directory");
    py::object base = current;
    if (nuvra::has_attr(self, "_extended_working_directory") && current.equal(self.attr("_extended_working_directory")))
      base = self.attr("_configured_working_directory");
    py::object extended = py::str(nuvra::name_text(base, "active_working_directory") + "/" +
                                  nuvra::name_text(orchestration.attr("get_id")(), "orchestration id"));
    config.attr("active_working_directory") = extended;
    self.attr("_configured_working_directory") = base;
    self.attr("_extended_working_directory") = extended;
  }
  orchestration.attr("set_active_directory")(config.attr("active_working_directory"));
}

// After the error lines the step fails with the problems, so nothing trains an invalid orchestration.
[[noreturn]] void refuse_orchestration(py::handle errors) {
  log().error("Orchestration is not valid, cannot train, received the following errors: ");
  py::list problems;
  for (py::handle e : errors) {
    log().error("- " + nuvra::str_text(e));
    problems.append(py::str(e));
  }
  py::object joined = py::str("; ").attr("join")(problems);
  py::handle kind = nuvra::error_class(nuvra::ErrorKind::kValue);
  py::object error = kind(py::str("Orchestration is not valid: ") + joined);
  error.attr("errors") = problems;
  PyErr_SetObject(kind.ptr(), error.ptr());
  throw py::error_already_set();
}

// The traceback goes to standard output as the system step left it, and to the log, since
// standard output may be the null device.
void check_training_order(py::handle orchestration) {
  try {
    orchestration.attr("get_training_order")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::module_ traceback = py::module_::import("traceback");
    py::object sys_stdout = py::module_::import("sys").attr("stdout");
    traceback.attr("print_exception")(e.value(), py::arg("file") = sys_stdout);
    log().error(nuvra::str_text(py::str("").attr("join")(traceback.attr("format_exception")(e.value()))));
    log().error("- Training Order: NOK (" + nuvra::str_text(e.value()) + ")");
    nuvra::plain_error_during(e, "Could not get the training order: " + nuvra::str_text(e.value()));
  }
}

// The job configuration holds the run's settings: it is written for the user only, never
// through a link, with its secrets masked (the model's own dump masks them), and replaced whole.
// Its folder must be the user's own: the default one lies in /tmp, where another user may have
// made it first.
void write_dry_run(py::object directory, py::object path, py::object content) {
  nuvra::import("os", "makedirs")(directory, py::arg("exist_ok") = true);
  nuvra::require_own_folder(nuvra::path_text(directory, "dry_run_output_dir"), "dry-run folder", false);
  const std::string file = nuvra::file_system_path(path);
  // An earlier one is the user's alone before the new one takes its place and its mode.
  const int old = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (old < 0 && errno != ENOENT) nuvra::raise_os_error(nuvra::core::FileError(errno, file));
  if (old >= 0) {
    struct stat st {};
    const bool narrowed = ::fstat(old, &st) == 0 && (!S_ISREG(st.st_mode) || ::fchmod(old, 0600) == 0);
    const int err = errno;
    ::close(old);
    if (!narrowed) nuvra::raise_os_error(nuvra::core::FileError(err, file));
  }
  nuvra::replace_file(file, std::string(py::bytes(content.attr("encode")("utf-8"))), 0600);
}

py::object dry_run_path(py::handle flags) {
  return py::str(nuvra::name_text(flags.attr("dry_run_output_dir"), "dry_run_output_dir") + "/" +
                 nuvra::name_text(flags.attr("dry_run_output_file"), "dry_run_output_file"));
}

nuvra::Task dry_run(py::object self, py::object orchestration) {
  py::object config = self.attr("config");
  log().info("- Dry Run Enabled, Skipping Training, sinking it to " + nuvra::str_text(dry_run_path(config.attr("flags"))));
  py::object job = imported("podstraightkit").attr("_generate_job_config")(config, orchestration);
  py::object content = job.attr("model_dump_json")();
  py::object directory = config.attr("flags").attr("dry_run_output_dir");
  py::object write = nuvra::import("functools", "partial")(module().attr("_write_dry_run"), directory,
                                                             dry_run_path(config.attr("flags")), content);
  co_await on_worker(write);
  py::object closed = co_await self.attr("_close")();
  co_return closed;
}

nuvra::Task init_orchestration_body(py::object self, py::object orchestration) {
  log().info("Orchestration - Initializing...");
  co_await orchestration.attr("init")();
  settle_working_directory(self, orchestration);
  py::object result = co_await imported("vetkit").attr("validate_orchestration")(orchestration);
  py::list pair = nuvra::exactly_values(result, 2, "validate_orchestration");
  py::object is_valid = pair[0], errors = pair[1];
  if (!nuvra::truthy(is_valid)) refuse_orchestration(errors);
  log().info("Orchestration - Running PreChecks");
  log().info("- Validate Orchestration: OK");
  log().info("- Orchestration Dependency Graph: OK");
  orchestration.attr("build_graph")();
  check_training_order(orchestration);
  log().info("- Training Order: OK");
  if (nuvra::truthy(self.attr("config").attr("flags").attr("dry_run_enabled"))) {
    py::object closed = co_await dry_run(self, orchestration);
    co_return closed;
  }
  log().info("Orchestration Loaded");
  log().object().attr("info")(orchestration);
  co_return py::none();
}

nuvra::Task init_historian_body(py::object) {
  py::object s = settings();
  s.attr("_enable_historian")();
  imported("pulseledger")
      .attr("enable")(py::arg("run_id") = s.attr("RUN_ID"), py::arg("moniker_mqtt") = s.attr("NUVRA_HISTORIAN_MONIKER"),
                      py::arg("topic") = s.attr("NUVRA_HISTORIAN_TOPIC"), py::arg("source") = "sdk-trainer");
  co_return py::none();
}

// The environment report runs external commands, so it is gathered on a worker thread, and not
// at all when the user opted out of telemetry.
nuvra::Task usage_report() {
  if (nuvra::truthy(settings().attr("NUVRA_TELEMETRY_OPT_OUT"))) co_return py::none();
  py::object report = co_await on_worker(imported("debug").attr("get_debug_info"));
  co_return report;
}

nuvra::Task init_trainer_body(py::object self, long cycles) {
  require_uninitialized(self);
  log().info("Trainer: Initializing");
  log().info("- Performing PreChecks");
  if (cycles < 1) {
    log().info("    - Train Iters > 0: NOK");
    nuvra::plain_error("Not training any agents as the number of training cycles is " + std::to_string(cycles) + ".");
  }
  log().info("    - Train Iters > 0: OK");
  log().info("- Loading Trainer System");
  log().info("    - Core Trainer: OK (target: '" + nuvra::str_text(py::str(py::handle(target_type(self)))) + "')");
  self.attr("env_mgr") = self.attr("_init_env_mgr")(self.attr("wirewarden"));
  log().info("    - Env Manager: OK");
  py::dict payload;
  payload["target"] = target_type(self);
  payload["debug"] = co_await usage_report();
  imported("telemetry").attr("track")("trainer_initialized", payload);
  py::dict data;
  data["target"] = target_type(self);
  imported("pulseledger")
      .attr("sink")(py::arg("category") = "trainer", py::arg("category_sub") = "initialized", py::arg("data") = data);
  log().info("Trainer: initialized");
  co_return py::none();
}

}  // namespace

py::object init(const nuvra::HookMaker& hooks) {
  return hooks.method(
      "init", {"self", "orchestration: Orchestration", "train_cycles: int"},
      [](py::object self, py::object orchestration, py::object cycles) {
        return init_body(self, orchestration, nuvra::whole_number(cycles, "train_cycles"));
      },
      "Runs the start-up of a run: system, orchestration, cluster, simulator, historian and trainer steps.");
}

py::object init_orchestration(const nuvra::HookMaker& hooks) {
  nuvra::def(module(), "_write_dry_run", {"directory", "path", "content"}, write_dry_run,
             "Writes the dry-run file (for the user only, never through a link), creating its directory.");
  return hooks.method("init_orchestration", {"self", "orchestration: Orchestration"}, init_orchestration_body,
                      "The orchestration step: initialises, places, validates and checks the orchestration; "
                      "with a dry run, writes the job configuration and awaits _close().");
}

py::object init_historian(const nuvra::HookMaker& hooks) {
  return hooks.method("init_historian", {"self"}, init_historian_body,
                      "The historian step: switches on the process-wide telemetry historian.");
}

py::object init_trainer(const nuvra::HookMaker& hooks) {
  return hooks.method(
      "init_trainer", {"self", "trainer_custom_modules: Optional[list] = None", "train_cycles: int = 1"},
      [](py::object self, py::object, py::object cycles) {
        return init_trainer_body(self, nuvra::whole_number(cycles, "train_cycles"));
      },
      "The trainer step: pre-checks, the environment manager, and the announcement of the trainer.");
}

}  // namespace drillcore
