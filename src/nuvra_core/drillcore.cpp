// nuvra_core.drillcore: TrainerBase, the interface every trainer implements. Construction and
// the hooks are here; the console report, the start-up sequence and the hand-off of a run have
// their own files.
#include "nuvra_core/drillcore.h"

#include "runtime/argcheck.h"
#include "runtime/docstrings.h"
#include "runtime/optional_import.h"
#include "runtime/keywordcall.h"

namespace drillcore {
namespace {

py::module_* g_module = nullptr;  // leaked with the module

// The names the module imports, bound as module attributes in this order.
struct Imported {
  const char* name;
  const char* module;
  const char* attribute;  // nullptr: the module itself
};
constexpr Imported kImports[] = {
    {"podstraightkit", "nuvra_core.networking.podstraightkit", nullptr},
    {"vetkit", "nuvra_core.utils.vetkit", nullptr},
    {"Agent", "nuvra_core.orchestration", "Agent"},
    {"Orchestration", "nuvra_core.orchestration.orchestration", "Orchestration"},
    {"TrainerConfig", "nuvra_core.config.drillsetup", "TrainerConfig"},
    {"PostProcessingConfig", "nuvra_core.config.drillsetup", "PostProcessingConfig"},
    {"NetworkMgr", "nuvra_core.networking.wirewarden", "NetworkMgr"},
    {"TrainerMode", "nuvra_core.settings", "TrainerMode"},
    {"settings", "nuvra_core.settings", "settings"},
    {"telemetry", "nuvra_core.singletons.telemetry", "telemetry"},
    {"pulseledger", "nuvra_core.singletons.pulseledger", "pulseledger"},
    {"TrainerTargetEnum", "nuvra_core.drillkinds", "TrainerTargetEnum"},
    {"debug", "nuvra_core.utils.debug", nullptr},
    {"hushkit", "nuvra_core.utils.hushkit", nullptr},
};

void bind_imports(py::module_& m) {
  m.attr("APINoCode") = nuvra::import_or_stand_in(
      "nuvra_api.nocode.main", "APINoCode", m,
      "nuvra_api is not installed: handing a run to the job API needs nuvra_api.nocode.main.APINoCode");
  for (const Imported& i : kImports) {
    py::module_ source = py::module_::import(i.module);
    m.attr(i.name) = i.attribute == nullptr ? py::object(source) : source.attr(i.attribute);
  }
}

// Each top-level key becomes a keyword; unpacking copies it, so the caller's dictionary stays as it was.
void construct(py::object self, py::object config) {
  if (config.is_none()) config = py::dict();
  self.attr("config") = nuvra::keywordcall::call(imported("TrainerConfig"), config);
  self.attr("_is_initialized") = false;
  self.attr("wirewarden") = py::none();
  py::module_ signal = py::module_::import("signal");
  py::object handler = self.attr("_handle_signal_interrupt");
  // A signal the process was started with ignored (SIGINT in a shell's background job, a
  // nohup'ed run) was meant to be: it stays ignored.
  for (const char* name : {"SIGTERM", "SIGINT"}) {
    py::object which = signal.attr(name);
    if (!signal.attr("getsignal")(which).equal(signal.attr("SIG_IGN"))) signal.attr("signal")(which, handler);
  }
}

nuvra::Task fail_when_awaited(std::string name) {
  nuvra::hook_not_implemented(name);
  co_return py::none();
}

template <size_t I>
using Arg = py::object;

// The base versions of the hooks. The native function checks their arguments at the call;
// then a synchronous one fails, and an asynchronous one fails when it is awaited.
template <size_t... I>
py::object failing(const nuvra::HookMaker& hooks, std::string name, std::vector<std::string> params, bool is_async,
                   std::index_sequence<I...>) {
  if (is_async) return hooks.method(name, std::move(params), [name](Arg<I>...) { return fail_when_awaited(name); });
  return hooks.method(name, std::move(params), [name](Arg<I>...) -> py::object { nuvra::hook_not_implemented(name); });
}

template <size_t N>
py::object abstract_hook(const nuvra::HookMaker& hooks, std::string name, std::vector<std::string> params,
                         bool is_async = false) {
  return nuvra::import("abc", "abstractmethod")(
      failing(hooks, std::move(name), std::move(params), is_async, std::make_index_sequence<N>{}));
}

// `train` and `_train` turn their cycle count into an integer before they fail.
py::object training_hook(const nuvra::HookMaker& hooks, const std::string& name, bool is_async) {
  const std::vector<std::string> params = {"self", "orchestration: Orchestration", "train_cycles: int"};
  py::object fn = is_async ? hooks.method(name, params,
                                          [name](py::object, py::object, py::object cycles) {
                                            nuvra::whole_number(cycles, "train_cycles");
                                            return fail_when_awaited(name);
                                          })
                           : hooks.method(name, params, [name](py::object, py::object, py::object cycles) -> py::object {
                               nuvra::whole_number(cycles, "train_cycles");
                               nuvra::hook_not_implemented(name);
                             });
  return nuvra::import("abc", "abstractmethod")(fn);
}

py::object init_simulator(const nuvra::HookMaker& hooks) {
  return failing(hooks, "init_simulator", {"self"}, true, std::make_index_sequence<1>{});
}

py::object get_run_id(const nuvra::HookMaker& hooks) {
  return hooks.method("get_run_id", {"self"}, [](py::object) { return settings().attr("RUN_ID"); },
                      "The id of the current run: the RUN_ID setting, read at each call.");
}

}  // namespace

py::module_& module() { return *g_module; }

py::object imported(const char* name) { return g_module->attr(name); }

py::object settings() { return imported("settings"); }

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.drillcore");
  return l;
}

py::object target_type(py::handle self) { return self.attr("config").attr("target").attr("type"); }

bool is_target(py::handle kind, const char* member) {
  return kind.equal(imported("TrainerTargetEnum").attr(member));
}

py::object on_worker(py::handle callable) { return nuvra::import("asyncio", "to_thread")(callable); }

}  // namespace drillcore

NUVRA_MODULE(drillcore, m) {
  drillcore::g_module = new py::module_(m);
  m.doc() = "TrainerBase: the interface every trainer implements.";
  drillcore::bind_imports(m);
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")("nuvra_core.drillcore");
  m.attr("hushkit").attr("apply")();

  nuvra::HookMaker hooks(m, "TrainerBase");
  py::object cls = nuvra::Class(m, "TrainerBase", {nuvra::import("abc", "ABC")})
      .doc("The interface that all trainers implement. A trainer creates the distributed environment in which\n"
           "the agents are trained, and the agent trainers that run on it.")
      .annotation("_is_initialized", "bool")
      .annotation("env_mgr", "Any")
      .annotation("wirewarden", "Any")
      .attr("__init__", hooks.method("__init__", {"self", "config: Optional[dict] = None"}, drillcore::construct))
      .attr("handle_kubernetes", drillcore::handle_kubernetes(hooks))
      .attr("init", drillcore::init(hooks))
      .attr("init_system", drillcore::init_system(hooks))
      .attr("init_simulator", drillcore::init_simulator(hooks))
      .attr("init_trainer", drillcore::init_trainer(hooks))
      .attr("init_orchestration", drillcore::init_orchestration(hooks))
      .attr("init_historian", drillcore::init_historian(hooks))
      .attr("train", drillcore::training_hook(hooks, "train", false))
      .attr("_train", drillcore::training_hook(hooks, "_train", true))
      .attr("init_cluster", drillcore::abstract_hook<3>(hooks, "init_cluster",
                                                        {"self", "trainer_custom_modules: Optional[list] = None",
                                                         "trainer_custom_dependencies: Optional[list] = None"},
                                                        true))
      .attr("_init_wirewarden", drillcore::abstract_hook<2>(hooks, "_init_wirewarden", {"self", "config: TrainerConfig"}))
      .attr("_init_env_mgr", drillcore::abstract_hook<2>(hooks, "_init_env_mgr", {"self", "actor_wirewarden"}))
      .attr("get_run_id", drillcore::get_run_id(hooks))
      .attr("print_log_line", drillcore::print_log_line(hooks))
      .attr("_print_run_info", drillcore::print_run_info(hooks))
      .attr("_print_header", drillcore::print_header(hooks))
      .attr("_print_debug_info", drillcore::print_debug_info(hooks))
      .attr("_create_executable_orchestration",
            drillcore::abstract_hook<3>(hooks, "_create_executable_orchestration",
                                        {"self", "orchestration: Orchestration", "top_agent: Agent"}, true))
      .attr("is_running", drillcore::abstract_hook<1>(hooks, "is_running", {"self"}))
      .attr("close", drillcore::abstract_hook<1>(hooks, "close", {"self"}))
      .attr("_handle_signal_interrupt",
            drillcore::abstract_hook<3>(hooks, "_handle_signal_interrupt", {"self", "signal", "frame"}))
      .attr("postprocess", drillcore::abstract_hook<3>(hooks, "postprocess",
                                                       {"self", "orchestration: Orchestration",
                                                        "postprocess_config: PostProcessingConfig"}))
      .build();
  nuvra::document_methods(
      cls, {{"init_simulator", "Hook: starts the simulators; init() awaits it at its simulator step (required)."},
            {"train", "Hook: trains the orchestration for the given number of cycles."},
            {"init_cluster",
             "Hook: starts the distributed cluster with the orchestration's remotely loaded modules and remote "
             "dependencies (two lists); init() awaits it (required)."},
            {"is_running", "Hook: True while training runs."},
            {"close", "Hook: shuts the trainer and what it started down."},
            {"postprocess", "Hook: post-processes a finished run with the configuration's post-processing settings."}});
}
