// NetworkMgr: the four managers of a run behind one synchronous facade. Any manager operation is
// reached by name; coroutines are run to completion for callers that cannot await.
#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/module.h"
#include "runtime/text.h"

namespace {

struct Field {
  const char* field;
  const char* module;
  const char* cls;
};

// The managers in the order they are built and visited.
constexpr Field kManagers[] = {
    {"worldwarden", "nuvra_core.networking.sim.worldwarden", "SimMgr"},
    {"farbrainwarden", "nuvra_core.networking.remote_agent.farbrainwarden", "RemoteAgentMgr"},
    {"farsightwarden", "nuvra_core.networking.remote_perceptor.farsightwarden", "RemotePerceptorMgr"},
    {"farhelmwarden", "nuvra_core.networking.remote_controller.farhelmwarden", "RemoteControllerMgr"},
};

void stop_watchdog(py::handle mgr) {
  try {
    mgr.attr("watchdog_thread").attr("stop")();
  } catch (py::error_already_set& e) {
    // The constructor's own error is the one to report, unless this is an interrupt.
    nuvra::rethrow_unless_ordinary(e);
  }
}

void init(py::object self, py::object config) {
  self.attr("config") = config;
  std::vector<py::object> built;
  try {
    for (const auto& m : kManagers) {
      built.push_back(nuvra::import(m.module, m.cls)(config));
      self.attr(m.field) = built.back();
    }
  } catch (...) {
    nuvra::park_if_thread_exit();
    // Managers built before the failing one would otherwise keep their watchdogs running.
    for (const auto& mgr : built) stop_watchdog(mgr);
    throw;
  }
}

py::object call_method(py::object, py::object attr, py::args args, py::kwargs kwargs) {
  if (py::bool_(nuvra::import("inspect", "iscoroutinefunction")(attr)))
    return nuvra::import("nuvra_core.utils.loopkit", "async_to_sync")(attr)(*args, **kwargs);
  return attr(*args, **kwargs);
}

py::object forward(const Field& m, py::object self, py::object method_name, py::args args, py::kwargs kwargs) {
  nuvra::require_type(method_name, &PyUnicode_Type, "method_name", std::string("call_") + m.field);
  py::object mgr = self.attr(m.field);
  // Only public operations: "__init__" or "__setattr__" would rebuild or rewire a running manager.
  if (nuvra::str_text(method_name).starts_with('_') || !nuvra::has_attr(mgr, method_name))
    nuvra::value_error("Method " + nuvra::str_text(method_name) + " does not exist on " + m.cls);
  return self.attr("_call_method")(mgr.attr(method_name), *args, **kwargs);
}

template <size_t I>
py::object call(py::object self, py::object method_name, py::args args, py::kwargs kwargs) {
  return forward(kManagers[I], std::move(self), std::move(method_name), std::move(args), std::move(kwargs));
}

void each(py::object self, const char* operation, py::tuple args) {
  for (const auto& m : kManagers) self.attr((std::string("call_") + m.field).c_str())(operation, *args);
}

}  // namespace

NUVRA_MODULE(wirewarden, m) {
  m.doc() = "NetworkMgr: the simulator, remote agent, perceptor and controller managers of a run, by name.";
  m.attr("TrainerConfig") = nuvra::import("nuvra_core.config.drillsetup", "TrainerConfig");
  m.attr("SimStatus") = nuvra::import("nuvra_core.networking.phaselist", "SimStatus");
  for (const auto& mgr : kManagers) m.attr(mgr.cls) = nuvra::import(mgr.module, mgr.cls);
  const std::vector<std::string> forwarding = {"self", "method_name: str", "*args", "**kwargs"};
  nuvra::Class(m, "NetworkMgr")
      .doc("Holds one manager per resource kind, all built from one TrainerConfig, and runs any of "
           "their operations by name for synchronous callers. Adds no lock and no thread.")
      .init({"self", "config: TrainerConfig"}, init)
      .method("call_worldwarden", forwarding, call<0>)
      .method("call_farbrainwarden", forwarding, call<1>)
      .method("call_farsightwarden", forwarding, call<2>)
      .method("call_farhelmwarden", forwarding, call<3>)
      .method("_call_method", {"self", "attr", "*args", "**kwargs"}, call_method)
      .method("set_status_all", {"self", "status: SimStatus"},
              [](py::object self, py::object status) { each(self, "sim_set_status_all", py::make_tuple(status)); })
      .method("stop_all", {"self"}, [](py::object self) { each(self, "stop_all", py::tuple()); })
      .method("stop_watchdogs", {"self"},
              [](py::object self) {
                for (const auto& mgr : kManagers) self.attr(mgr.field).attr("watchdog_thread").attr("stop")();
              })
      .build();
}
