// nuvra_core.networking.remote_agent.callerhatch: ClientInterface, the abstract remote-agent client.
#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

nuvra::Task not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
  co_return py::none();
}

// The argument types are checked at the call, in order; awaiting gives the bare abstract error.
nuvra::Task make(py::object, py::object run_id, py::object env_id, py::object env_init) {
  nuvra::require_exact(run_id, &PyUnicode_Type, "run_id");
  nuvra::require_exact(env_id, &PyUnicode_Type, "env_id");
  nuvra::require_exact(env_init, &PyUnicode_Type, "env_init");
  return not_implemented();
}

}  // namespace

NUVRA_MODULE(callerhatch, m) {
  m.doc() = "The remote-agent client interface.";
  nuvra::Class(m, "ClientInterface", {nuvra::import("abc", "ABC")})
      .bare_abstract("init", {"self"})
      .bare_abstract("reset", {"self"}, true)
      .bare_abstract("close", {"self"}, true)
      .bare_abstract("disconnect", {"self"}, true)
      .attr("make", nuvra::import("abc", "abstractmethod")(nuvra::function(
                        nuvra::FunctionSpec{.name = "make",
                                            .qualname = "ClientInterface.make",
                                            .module = m,
                                            .params = {"self", "run_id: 'str'", "env_id: 'str'", "env_init: 'str'"}},
                        make)))
      .bare_abstract("compute_reward", {"self"}, true)
      .bare_abstract("compute_success_criteria", {"self"}, true)
      .bare_abstract("compute_termination", {"self"}, true)
      .bare_abstract("compute_action_mask", {"self", "action"}, true)
      .bare_abstract("transform_action", {"self"}, true)
      .bare_abstract("transform_sensors", {"self", "scenario"}, true)
      .bare_abstract("filtered_sensor_space", {"self"}, true)
      .bare_abstract("get_custom_action_space", {"self"}, true)
      .build();
}
