// nuvra_core.orchestration.agent.choirbrain.choirbrain: AgentCoordinated, the interface of an agent
// that coordinates several agents, its children. Operations without a body here fail when called.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/keywordcall.h"
#include "runtime/pickling.h"

namespace {

constexpr const char* kUnimplemented = "This method should be implemented by the child class";

[[noreturn]] void unimplemented() { nuvra::raise(PyExc_NotImplementedError, kUnimplemented); }

nuvra::Task init(py::object) {
  unimplemented();
  co_return py::none();
}

void construct(py::object self, py::object name, py::object, py::kwargs kwargs) {
  nuvra::require_type(name, &PyUnicode_Type, "name");
  nuvra::keywordcall::call(self.attr("process_kwargs"), kwargs);
}

void process_kwargs(py::object self, py::kwargs kwargs) {
  for (const char* key : {"train_batch_size", "training_cycles"})
    if (kwargs.contains(key)) self.attr("brainsetup").attr("learning").attr(key) = kwargs[key];
}

}  // namespace

NUVRA_MODULE(choirbrain, m) {
  m.doc() = "The interface of coordinated agents.";
  m.attr("logger") = nuvra::import("nuvra_core.utils.logger", "get_logger")(m.attr("__name__"));
  m.attr("Agent") = nuvra::import("nuvra_core.orchestration.agent.agent", "Agent");
  m.attr("AgentCoach") = nuvra::import("nuvra_core.orchestration.agent.mentorbrain", "AgentCoach");
  nuvra::Class cls(m, "AgentCoordinated", {m.attr("Agent"), nuvra::import("abc", "ABC")});
  cls.doc(
         "An agent that coordinates multiple agents, its children.\n\n"
         "A child is given either as a str (a reference to an agent by name) or as an Agent object; objects\n"
         "are used when a coordinated agent is built as a tree, and the orchestration then adds them to its\n"
         "table of agents. A coordinated agent never has access to that table.")
      .init({"self", "name: str", "impl_cls: AgentCoach", "**kwargs"}, construct)
      .method("process_kwargs", {"self", "**kwargs"}, process_kwargs)
      .method("init", {"self"}, init)
      .method("get_namme", {"self"}, [](py::object self) { return self.attr("config").attr("name"); })
      .method("__enter__", {"self"}, [](py::object self) { return self; })
      .method("__exit__", {"self", "exc_type", "exc_val", "exc_tb"},
              [](py::object, py::object, py::object, py::object) -> py::object { unimplemented(); })
      .method("add_agent", {"self", "agent: Agent"}, [](py::object, py::object) -> py::object { unimplemented(); })
      .method("get_agents", {"self"}, [](py::object) -> py::object { unimplemented(); })
      .method("get_agent_names", {"self"}, [](py::object) -> py::object { unimplemented(); })
      .method("is_teacher", {"self"}, [](py::object) { return true; })
      .method("is_controller", {"self"}, [](py::object) { return false; })
      .method("set_sim_sensor_space", {"self", "sim_sensor_space"},
              [](py::object, py::object) -> py::object { unimplemented(); })
      .method("set_action_space", {"self", "action_space"},
              [](py::object, py::object) -> py::object { unimplemented(); })
      .method("has_custom_sensor_space", {"self"}, [](py::object) { return false; })
      .method("has_custom_action_space", {"self"}, [](py::object) { return false; })
      .method("get_action_space", {"self"}, [](py::object) -> py::object { unimplemented(); })
      .method("set_checkpoint_uri", {"self", "checkpoint_directory: str"},
              [](py::object, py::object checkpoint_directory) -> py::object {
                nuvra::require_type(checkpoint_directory, &PyUnicode_Type, "checkpoint_directory");
                unimplemented();
              })
      .method("get_checkpoint_uri", {"self"}, [](py::object) -> py::object { unimplemented(); })
      .method("__str__", {"self"},
              [](py::object self) { return "Coordinated Agent " + nuvra::str_text(self.attr("get_name")()); })
      .method("to_json", {"self"}, [](py::object) -> py::object { unimplemented(); })
      .method("get_env_init", {"self"}, [](py::object) -> py::object { unimplemented(); })
      .staticmethod("from_json", {"data: Union[dict, str]"}, [](py::object) -> py::object { unimplemented(); })
      .staticmethod("load_from_dir", {"directory: str"},
                    [](py::object directory) -> py::object {
                      nuvra::require_type(directory, &PyUnicode_Type, "directory");
                      unimplemented();
                    })
      .staticmethod("load_from_url", {"url: str"},
                    [](py::object url) -> py::object {
                      nuvra::require_type(url, &PyUnicode_Type, "url");
                      unimplemented();
                    })
      .method("__getstate__", {"self"}, [](py::object self) { return nuvra::attribute_state(self); })
      .method("__setstate__", {"self", "state"},
              [](py::object self, py::object state) { nuvra::merge_attribute_state(self, state); });
  cls.build();
}
