// nuvra_core.networking.sim.hostnative: ServerNuvra, the interface a simulator author implements.
#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

// Builds the abstract Python class ServerNuvra, whose operations a simulator overrides, and gives
// it one ready-made coroutine, get_mappings. make is assembled by hand from a native function, so
// that its arguments are checked before the abstract error is raised; the other abstract
// operations are declared through bare_abstract. get_mappings reaches action_space_info and
// sensor_space_info through self, so it gives a result once a subclass has implemented both.
nuvra::Task not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
  // Never reached, but the co_return is what makes this function a coroutine: the error above is
  // then raised inside the task instead of at the call.
  co_return py::none();
}

// The argument types are checked at the call; awaiting gives the bare abstract error.
nuvra::Task make(py::object, py::object env_id, py::object env_init) {
  // make has no co_ keyword, so it is a plain function that returns a task, and both checks run
  // before any task exists. Using co_await or co_return here would move the checks into the
  // coroutine body.
  nuvra::require_exact(env_id, &PyUnicode_Type, "env_id");
  nuvra::require_exact(env_init, &PyDict_Type, "env_init");
  return not_implemented();
}

nuvra::Task get_mappings(py::object self) {
  // The two queries run one after the other, so an error from the action space means the sensor
  // space is not asked for.
  py::object action_space = co_await self.attr("action_space_info")();
  py::object sensor_space = co_await self.attr("sensor_space_info")();
  py::object convert = nuvra::import("nuvra_core.utils.shapetool", "convert_space_to_json");
  py::object action_mappings = convert(action_space);
  py::object sensor_mappings = convert(sensor_space);
  py::dict doc;
  // Each entry keeps the space as the simulator returned it, next to the JSON form derived from
  // it.
  doc["action_space"] = py::dict(py::arg("space") = action_space, py::arg("mappings") = action_mappings);
  doc["sensor_space"] = py::dict(py::arg("space") = sensor_space, py::arg("mappings") = sensor_mappings);
  co_return doc;
}

}  // namespace

NUVRA_MODULE(hostnative, m) {
  m.doc() = "The simulator server interface.";
  py::object make_fn = nuvra::function(nuvra::FunctionSpec{.name = "make",
                                                           .qualname = "ServerNuvra.make",
                                                           .module = m,
                                                           .params = {"self", "env_id: 'str'", "env_init: 'Dict[str, Any]'"},
                                                           .is_async = true,
                                                           .returns = "'EnvSpec'"},
                                       make);
  // get_mappings is added without abstractmethod, so subclasses inherit it; with ABC as the base,
  // a subclass that leaves out an abstract operation cannot be instantiated.
  nuvra::Class(m, "ServerNuvra", {nuvra::import("abc", "ABC")})
      .doc("A simulator behind the simulator protocol: implement the ten abstract operations.")
      .attr("make", nuvra::import("abc", "abstractmethod")(make_fn))
      .bare_abstract("sensor_space_info", {"self"}, true, "'Space'")
      .bare_abstract("action_space_info", {"self"}, true, "'Space'")
      .bare_abstract("action_space_sample", {"self"}, true, "'Union[Any, List[Any]]'")
      .bare_abstract("reset", {"self"}, true, "'Tuple[Any, Dict[str, Any]]'")
      .bare_abstract("step", {"self", "action"}, true, "'Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]'")
      .bare_abstract("close", {"self"}, true, "'None'")
      .bare_abstract("set_scenario", {"self", "scenario"}, true, "'None'")
      .bare_abstract("get_scenario", {"self"}, true, "'Any'")
      .bare_abstract("get_render", {"self", "render_mode"}, true, "'Any'")
      .attr("get_mappings", nuvra::function(nuvra::FunctionSpec{.name = "get_mappings",
                                                                .qualname = "ServerNuvra.get_mappings",
                                                                .module = m,
                                                                .params = {"self"},
                                                                .is_async = true,
                                                                .returns = "'Dict[str, Any]'"},
                                            get_mappings))
      .build();
}
