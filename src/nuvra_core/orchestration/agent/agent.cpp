// nuvra_core.orchestration.agent.agent: Agent, the base of every agent an orchestration holds.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/docstrings.h"
#include "runtime/documents.h"
#include "runtime/hooks.h"
#include "runtime/implementations.h"
#include "runtime/module.h"

namespace {

constexpr const char* kSetup = "nuvra_core.config.brainsetup";

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.orchestration.agent.agent");
  return l;
}

struct Names {
  nuvra::Name config{"config"}, brainsetup{"brainsetup"}, impl_cls{"impl_cls"}, type{"type"},
      remote_address{"remote_address"}, checkpoint_uri{"checkpoint_uri"}, action_space{"action_space"},
      sim_sensor_space{"sim_sensor_space"}, deps{"deps"}, scenarios{"scenarios"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

py::object director(const char* member) { return nuvra::import("nuvra_core.config.brainkind", "AgentDirector").attr(member); }

// Subclasses that skip this class's constructor still answer: an attribute never set reads as none.
py::object optional_attr(py::handle self, py::handle name) { return nuvra::attr_or(self, name, py::none()); }

bool is_subclass(py::handle cls, const char* module, const char* name) {
  if (!PyType_Check(cls.ptr())) return false;
  const int r = PyObject_IsSubclass(cls.ptr(), nuvra::import(module, name).ptr());
  if (r < 0) throw py::error_already_set();  // a metaclass's __subclasscheck__ may raise
  return r == 1;
}

// The kind of an implementation class, by subclass test: the class is never instantiated.
py::object kind_of(py::handle impl_cls) {
  if (is_subclass(impl_cls, "nuvra_core.orchestration.agent.tutorscript", "AgentTeacherJson"))
    return director("TEACHER_GOAL");
  if (is_subclass(impl_cls, "nuvra_core.orchestration.agent.tutorbrain", "AgentTeacher")) return director("TEACHER");
  if (is_subclass(impl_cls, "nuvra_core.orchestration.agent.helmbrain", "AgentController"))
    return director("CONTROLLER");
  return py::none();
}

// Default options of a kind; none for a kind without options of its own.
py::object default_options(py::handle kind) {
  if (kind.is_none()) return py::none();
  if (kind.equal(director("TEACHER")) || kind.equal(director("TEACHER_GOAL")))
    return nuvra::import(kSetup, "AgentDRLOptions")();
  if (kind.equal(director("CONTROLLER"))) return nuvra::import(kSetup, "AgentControllerOptions")();
  return py::none();
}

py::object schema_from(py::object config) {
  py::object schema = nuvra::import(kSetup, "AgentSchema");
  if (config.is_none()) return schema();
  if (py::isinstance(config, schema)) return config;
  if (py::isinstance<py::dict>(config) || nuvra::has_attr(config, "keys"))
    return schema.attr("model_validate")(py::module_::import("builtins").attr("dict")(config));
  nuvra::argument_type_error("Agent", "config", "AgentSchema, a mapping or None", config);
}

std::string class_text(py::handle cls) {
  return nuvra::str_text(nuvra::attr_or(cls, "__qualname__", nuvra::attr_or(cls, "__name__", py::str(py::repr(cls)))));
}

// What an agent runs: none (remote), an address or plug-in folder as text, or a class of one of the
// agent bases. Anything else is refused here, naming the agent, rather than failing in a later add
// or document with a message that names nothing.
void require_implementation(py::handle name, py::handle impl_cls) {
  if (impl_cls.is_none() || py::isinstance<py::str>(impl_cls)) return;
  if (PyType_Check(impl_cls.ptr()) && !kind_of(impl_cls).is_none()) return;
  const std::string head = "Agent '" + nuvra::str_text(name) + "': impl_cls ";
  const std::string expected =
      "expected a class derived from AgentTeacher, AgentTeacherJson or AgentController, or an implementation's "
      "address as text";
  if (!PyType_Check(impl_cls.ptr())) {
    py::object origin = nuvra::import("typing", "get_origin")(impl_cls);
    if (PyType_Check(origin.ptr()))
      nuvra::type_error(head + "is the parameterised generic '" + nuvra::str_text(py::repr(impl_cls)) + "'; " +
                        expected + ": give the class itself, '" + class_text(origin) + "'");
    nuvra::type_error(head + "is an instance of '" + class_text(py::type::of(impl_cls)) + "', not a class; " +
                      expected + ": give the class itself");
  }
  if (is_subclass(impl_cls, "nuvra_core.orchestration.agent.mentorbrain", "AgentCoach"))
    nuvra::type_error(head + "'" + class_text(impl_cls) + "' is a coach, which implements a coordinated set; " +
                      expected + ": give a coach to AgentCoordinatedSet");
  nuvra::type_error(head + "'" + class_text(impl_cls) + "' derives from none of the agent bases; " + expected);
}

// A data-defined teacher runs AgentTeacherJson itself: its document holds its goals, not its class.
void warn_data_defined_subclass(py::handle name, py::handle impl_cls) {
  py::object json_teacher = nuvra::import("nuvra_core.orchestration.agent.tutorscript", "AgentTeacherJson");
  if (!PyType_Check(impl_cls.ptr()) || impl_cls.is(json_teacher) ||
      !is_subclass(impl_cls, "nuvra_core.orchestration.agent.tutorscript", "AgentTeacherJson"))
    return;
  log().warning("Agent '" + nuvra::str_text(name) + "': '" + class_text(impl_cls) +
                "' derives from AgentTeacherJson, but a data-defined teacher runs AgentTeacherJson itself (its "
                "document holds its goals, not its class), so these overrides do not run; derive from "
                "AgentTeacher to run your own hooks");
}

void init_agent(py::object self, py::object name, py::object impl_cls, py::object config) {
  nuvra::require_type(name, &PyUnicode_Type, "name");
  require_implementation(name, impl_cls);
  warn_data_defined_subclass(name, impl_cls);
  const Names& n = names();
  py::object schema = schema_from(config);
  if (schema.attr(n.type).is_none()) schema.attr(n.type) = kind_of(impl_cls);
  if (schema.attr(n.config).is_none()) schema.attr(n.config) = default_options(schema.attr(n.type));
  schema.attr("name") = name;
  self.attr(n.config) = schema;
  self.attr(n.brainsetup) = schema.attr(n.config);
  self.attr(n.impl_cls) = impl_cls;
  self.attr("id") = "agent-" + nuvra::str_text(nuvra::import("uuid", "uuid4")());
  self.attr(n.checkpoint_uri) = py::none();
  self.attr(n.action_space) = py::none();
  self.attr(n.sim_sensor_space) = py::none();
  self.attr("impl_cls_module") = py::none();
  self.attr(n.deps) = py::list();
}

bool starts_with_http(py::handle value) {
  return py::isinstance<py::str>(value) && nuvra::truth(value.attr("startswith")("http"));
}

py::object remote_address(py::handle self) {
  py::object setup = optional_attr(self, names().brainsetup);
  return setup.is_none() ? py::none() : optional_attr(setup, names().remote_address);
}

bool is_remote(py::object self) {
  py::object address = remote_address(self);
  if (!address.is_none() && py::len(address) > 0) return true;
  return starts_with_http(optional_attr(self, names().impl_cls));
}

bool kind_is(py::object self, std::initializer_list<const char*> members) {
  py::object type = self.attr(names().config).attr(names().type);
  for (const char* member : members)
    if (type.equal(director(member))) return true;
  return false;
}

// An address becomes the implementation; a plug-in folder is loaded into module, class and requirements.
nuvra::Task init(py::object self) {
  const Names& n = names();
  py::object address = remote_address(self);
  if (!address.is_none() && py::len(address) > 0) self.attr(n.impl_cls) = address;
  co_await nuvra::resolve_text_implementation(self);
  co_return py::none();
}

py::object get_impl_cls_instance(py::object self) {
  if (is_remote(self)) return py::none();
  py::object impl = self.attr(names().impl_cls);
  if (is_subclass(impl, "nuvra_core.orchestration.agent.tutorscript", "AgentTeacherJson"))
    return impl.attr("from_json")(self.attr(names().brainsetup).attr("impl_cls_data").attr("model_dump")());
  return impl();
}

// Exporting reaches the maker's storage, which this kit has no client for.
nuvra::Task agent_export(py::object self, py::object organization_id, py::object project_id) {
  if (organization_id.is_none() || project_id.is_none()) co_return py::none();
  nuvra::runtime_error("Cannot export agent '" + nuvra::str_text(self.attr("get_name")()) +
                       "': exporting needs the maker's model storage, which this kit cannot reach");
  co_return py::none();
}

// Takes over what the same member of another set has learnt: its checkpoint and spaces.
void update(py::object self, py::object other) {
  const Names& n = names();
  for (const nuvra::Name* name : {&n.checkpoint_uri, &n.action_space, &n.sim_sensor_space}) {
    py::object value = optional_attr(other, *name);
    if (!value.is_none()) self.attr(*name) = value;
  }
}

// The checkpoint location set on the agent goes where its document keeps one, and comes back from it.
py::object to_json(py::object self) {
  py::object form = nuvra::import(kSetup, "AgentSchema").attr("from_agent")(self).attr("model_dump")();
  nuvra::write_checkpoint_location(form, optional_attr(self, names().checkpoint_uri));
  return form;
}

py::object from_json(py::object data) {
  py::object agent = nuvra::import(kSetup, "AgentSchema").attr("from_json")(data);
  py::object location = nuvra::checkpoint_location_of(data);
  if (location) agent.attr(names().checkpoint_uri) = location;
  return agent;
}

void init_class(py::module_& m) {
  nuvra::HookMaker hooks(m, "Agent");
  py::object cls = nuvra::Class(m, "Agent")
      .doc("An agent of an orchestration: its name, kind, options and implementation class.\n\n"
           "Documents carry user classes by value: load documents from trusted sources only.")
      .init({"self", "name", "impl_cls", "config=None"}, init_agent)
      .method("get_name", {"self"}, [](py::object self) { return self.attr(names().config).attr("name"); })
      .method("get_config", {"self"}, [](py::object self) { return self.attr(names().config); })
      .method("get_impl_cls", {"self"}, [](py::object self) { return self.attr(names().impl_cls); })
      .method("get_impl_cls_instance", {"self"}, get_impl_cls_instance)
      .method("get_scenarios", {"self"}, [](py::object self) { return self.attr(names().brainsetup).attr(names().scenarios); })
      .method("add_scenario", {"self", "scenario"},
              [](py::object self, py::object s) { self.attr(names().brainsetup).attr(names().scenarios).attr("append")(s); })
      .method("get_children", {"self"}, [](py::object) { return py::list(); })
      .method("get_checkpoint_uri", {"self"}, [](py::object self) { return optional_attr(self, names().checkpoint_uri); })
      .method("set_checkpoint_uri", {"self", "uri"},
              [](py::object self, py::object uri) { self.attr(names().checkpoint_uri) = uri; })
      .method("restore_from_checkpoint", {"self", "directory"},
              [](py::object self, py::object directory) { self.attr(names().checkpoint_uri) = directory; })
      .method("get_action_space", {"self"}, [](py::object self) { return optional_attr(self, names().action_space); })
      .method("set_action_space", {"self", "action_space"},
              [](py::object self, py::object space) { self.attr(names().action_space) = space; })
      .method("get_sim_sensor_space", {"self"},
              [](py::object self) { return optional_attr(self, names().sim_sensor_space); })
      .method("set_sim_sensor_space", {"self", "sim_sensor_space"},
              [](py::object self, py::object space) { self.attr(names().sim_sensor_space) = space; })
      .method("update", {"self", "agent"}, update)
      .method("is_remote", {"self"}, is_remote)
      // A coordinated set is trained under its coach: it is a teacher too.
      .method("is_teacher", {"self"},
              [](py::object self) { return kind_is(self, {"TEACHER", "TEACHER_GOAL", "COORDINATED_SET"}); })
      .method("is_controller", {"self"}, [](py::object self) { return kind_is(self, {"CONTROLLER"}); })
      .attr("init", hooks.hook("init", {"self"}, init, "Readies the implementation: an address or a plug-in folder."))
      .attr("export", hooks.hook("export", {"self", "organization_id=None", "project_id=None"}, agent_export,
                                 "Exports the agent to the storage of an organization and project."))
      .method("to_json", {"self"}, to_json)
      .attr("from_json", hooks.static_method("from_json", {"data: dict"}, from_json))
      .method("__str__", {"self"},
              [](py::object self) { return "Agent: " + nuvra::str_text(self.attr("get_name")()); })
      // Kinds that skip the constructor (the coordinated set) still answer the orchestration's
      // reads; instances made here set their own.
      .attr("impl_cls_module", py::none())
      .attr("deps", py::tuple())
      .build();
  nuvra::document_methods(
      cls,
      {{"get_name", "The agent's name, from its options."},
       {"get_config", "The agent's whole definition: name, kind and options."},
       {"get_impl_cls", "The implementation class (or its address, for a remote agent)."},
       {"get_impl_cls_instance",
        "A new instance of the implementation (a data-defined teacher built from its options); None when remote."},
       {"get_scenarios", "The agent's list of scenarios itself."},
       {"add_scenario", "Appends a scenario to the agent's scenarios."},
       {"get_children", "A plain agent has no children: a new empty list."},
       {"get_checkpoint_uri", "Where the agent's checkpoint is, or None."},
       {"set_checkpoint_uri", "Sets where the agent's checkpoint is."},
       {"restore_from_checkpoint", "Takes `directory` as the agent's checkpoint location."},
       {"get_action_space", "The action space handed to the agent, or None."},
       {"set_action_space", "Hands the agent its action space."},
       {"get_sim_sensor_space", "The simulator's sensor space handed to the agent, or None."},
       {"set_sim_sensor_space", "Hands the agent the simulator's sensor space."},
       {"update", "Takes over another agent's checkpoint location and spaces, where that one has them."},
       {"is_remote", "True when the implementation runs elsewhere (a remote address, or an http(s) class address)."},
       {"is_teacher", "True for a learned kind: a teacher, a goal-defined teacher or a coordinated set."},
       {"is_controller", "True for a programmed controller."},
       {"to_json", "The agent's JSON form, one entry of an orchestration document."},
       {"from_json",
        "An agent rebuilt from its JSON form (a dictionary); it carries user classes by value: trusted data only."}});
}

}  // namespace

NUVRA_MODULE(agent, m) {
  m.doc() = "The agent base of orchestrations.";
  m.attr("AgentTeacher") = nuvra::import("nuvra_core.orchestration.agent.tutorbrain", "AgentTeacher");
  init_class(m);
}
