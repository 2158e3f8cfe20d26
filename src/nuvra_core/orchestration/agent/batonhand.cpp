// nuvra_core.orchestration.agent.batonhand: AgentOrchestrator, the selector that picks one of its children.
#include <string>

#include "nuvra_core/orchestration/agent/batonhand.h"
#include "runtime/argcheck.h"
#include "runtime/events.h"
#include "runtime/hooks.h"
#include "runtime/docstrings.h"
#include "runtime/module.h"
#include "runtime/pickling.h"
#include "runtime/keywordcall.h"

namespace {

// Builds the Python class AgentOrchestrator and publishes it together with the names it looks up
// in the module. An instance keeps its whole record in `config`, and `brainsetup` refers to the
// options inside that record, so setters, getters and the JSON code work on one shared state.
// Construction settles the record first, deriving the kind from the implementation class where
// none is given, then sets the counters, reports the creation and applies the keywords through
// process_kwargs. Children may be held as agents or as names until they are turned into names, and
// init refuses an empty list before it awaits Agent's own init.
constexpr const char* kModule = "nuvra_core.orchestration.agent.batonhand";
constexpr const char* kSetup = "nuvra_core.config.brainsetup";

const nuvra::Logger& log() {
  static const nuvra::Logger l(kModule);
  return l;
}

struct Names {
  nuvra::Name config{"config"}, brainsetup{"brainsetup"}, impl_cls{"impl_cls"}, type{"type"}, children{"children"},
      learning{"learning"}, needs_warmup{"needs_warmup"};
};
// The struct is created on first use and never freed, so no destructor of these names runs at
// process exit, when the interpreter may already be finalised.
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

// The attribute is read afresh at each call, so a name rebound in the module counts from the next
// call on. The names must be set on the module before anything here runs.
py::object module_attr(const char* name) { return py::module_::import(kModule).attr(name); }
py::object director(const char* member) { return module_attr("AgentDirector").attr(member); }
py::object setup_of(py::handle self) { return self.attr(names().brainsetup); }
[[noreturn]] void plain_error(const std::string& message) { nuvra::plain_error(message); }

// A value that is not a class, such as an address text or None, gives false here instead of the
// TypeError that PyObject_IsSubclass would set. A result of -1 means a Python error is pending,
// and it has to be thrown rather than read as an answer.
bool is_subclass(py::handle cls, const char* name) {
  if (!PyType_Check(cls.ptr())) return false;
  const int r = PyObject_IsSubclass(cls.ptr(), module_attr(name).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A class is shown by its qualified name, with its repr as the fallback, and other values by their
// repr: for the number 5 the text starts with "Unknown implementation class '5'". `owner` is put
// in front as it stands.
[[noreturn]] void unknown_implementation(const std::string& owner, py::handle impl_cls) {
  py::object shown = PyType_Check(impl_cls.ptr()) ? nuvra::attr_or(impl_cls, "__qualname__", py::repr(impl_cls))
                                                  : py::object(py::repr(impl_cls));
  plain_error(owner + "Unknown implementation class '" + nuvra::str_text(shown) +
              "': expected a class derived from AgentTeacher or AgentController");
}

// init_selector uses this to tell a refused class from an error that arose for a valid one.
bool is_implementation(py::handle impl_cls) {
  return is_subclass(impl_cls, "AgentTeacher") || is_subclass(impl_cls, "AgentController");
}

// The kind by subclass test, teacher first: the user's constructor never runs for it.
py::object get_type_from_impl_cls(py::object, py::object impl_cls) {
  // A class derived from both bases therefore counts as ORCHESTRATOR, and the controller test is
  // not reached.
  if (is_subclass(impl_cls, "AgentTeacher")) return director("ORCHESTRATOR");
  if (is_subclass(impl_cls, "AgentController")) return director("ORCHESTRATOR_CONTROLLER");
  // No owner is given because this method knows no selector name; init_selector adds it when the
  // call comes from the constructor.
  unknown_implementation("", impl_cls);
}

// The usage event names the class only: its body stays out of the log, and an unpicklable class still builds.
void track_creation(py::object self) {
  // The guard covers the reading of the properties as well as the sending, so an ordinary Python
  // error in either ends as a warning and construction goes on. It reads id, name and impl_cls
  // from the instance, which must be set before the call.
  try {
    py::dict properties;
    properties["id"] = self.attr("id");
    properties["agent_name"] = self.attr("get_name")();
    properties["impl_cls"] = nuvra::class_reference(self.attr(names().impl_cls));
    nuvra::import("nuvra_core.singletons.telemetry", "telemetry").attr("track")("orchestrator_kill_created", properties);
  } catch (py::error_already_set& e) {
    nuvra::rethrow_unless_ordinary(e);
    log().warning(std::string("Could not send the selector's creation event: ") + e.what());
  }
}

void process_kwargs(py::object self, py::kwargs kwargs) {
  py::object setup = setup_of(self);
  // The kind is read from the record, so it must be settled before this runs. For a controller the
  // three training keywords below are not applied.
  const bool learns = !py::object(self.attr(names().config).attr(names().type)).equal(director("ORCHESTRATOR_CONTROLLER"));
  if (learns) {
    if (kwargs.contains("train_batch_size")) setup.attr("learning").attr("train_batch_size") = kwargs["train_batch_size"];
    if (kwargs.contains("training_cycles")) setup.attr("learning").attr("training_cycles") = kwargs["training_cycles"];
    if (kwargs.contains("fc_layers")) setup.attr("model").attr("fc_layers") = kwargs["fc_layers"];
  }
  // Going through the instance's own setters keeps set_children's copy and the truth-value
  // conversion of set_needs_warmup in force, and lets a subclass override either one.
  if (kwargs.contains("children")) self.attr("set_children")(kwargs["children"]);
  if (kwargs.contains("needs_warmup")) self.attr("set_needs_warmup")(kwargs["needs_warmup"]);
  // Absent and false differ: without the keyword the record keeps its order type, while
  // fixed_order=0 sets VARIABLE and fixed_order=1 sets FIXED. `repeat` below works the same way
  // with ONCE and REPEAT.
  if (kwargs.contains("fixed_order"))
    setup.attr("order_type") = module_attr("OrchestratorOrderType").attr(py::bool_(kwargs["fixed_order"]) ? "FIXED" : "VARIABLE");
  if (kwargs.contains("repeat"))
    setup.attr("repeat_type") = module_attr("OrchestratorRepeatType").attr(py::bool_(kwargs["repeat"]) ? "REPEAT" : "ONCE");
}

void init_selector(py::object self, py::object name, py::object impl_cls, py::object config, py::kwargs kwargs) {
  nuvra::require_type(name, &PyUnicode_Type, "name");
  const Names& n = names();
  if (config.is_none()) config = py::dict();  // each selector a record of its own
  // A dictionary is validated into a schema object. A schema passed in is used as it is and
  // written to below, so the caller's object receives this name and, where they were missing, the
  // kind and the options.
  if (PyDict_Check(config.ptr())) config = module_attr("AgentOrchestratorSchema").attr("model_validate")(config);
  // A kind already in the record is kept and impl_cls is not tested. from_json relies on this when
  // a remote address leaves it with None as the implementation.
  if (config.attr(n.type).is_none()) {
    try {
      // The lookup goes through the instance, so a subclass may supply its own way of choosing the
      // kind.
      config.attr(n.type) = self.attr("get_type_from_impl_cls")(impl_cls);
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);
      // For a valid implementation class the error cannot be the refusal of an unknown class, so
      // it passes on unchanged instead of being reworded.
      if (is_implementation(impl_cls)) throw;
      // The refusal names the selector too.
      nuvra::plain_error_from(e, "Selector '" + nuvra::str_text(name) + "': " + nuvra::str_text(e.value()));
    }
  }
  // Every selector kind has options; a record naming its kind alone gets the defaults.
  if (config.attr(n.config).is_none()) config.attr(n.config) = module_attr("AgentOrchestratorOptions")();
  self.attr(n.config) = config;
  // This must follow the default options above. Both paths now lead to the same options object, so
  // a change made through `brainsetup` shows in get_config; replacing only one of the two would
  // split the state.
  self.attr(n.brainsetup) = config.attr(n.config);
  self.attr(n.impl_cls) = impl_cls;
  config.attr("name") = name;
  // The id is new for each construction, even when two selectors are built on the same record.
  self.attr("id") = "agent-orchestrator-" + nuvra::str_text(nuvra::import("uuid", "uuid4")());
  self.attr("current_agent_selection_index") = 0;
  self.attr("current_selection") = 0;
  self.attr("done_training") = false;
  track_creation(self);
  // The keywords come last because process_kwargs needs `config` and `brainsetup` in place. They
  // overrule what the record said, and one that is refused raises after the creation event was
  // attempted.
  nuvra::keywordcall::call(self.attr("process_kwargs"), kwargs);
}

}  // namespace

// A group or a population under a selector stands in the graph by its name, as an agent does.
py::object batonhand_json::child_entry(py::handle entry) {
  // The tests run in order and stop at the first match, so the group and population modules are
  // imported only for an entry that is not an Agent. A name such as "a" fails all three and comes
  // back unchanged.
  py::object agent = nuvra::import("nuvra_core.orchestration.agent.agent", "Agent");
  if (py::isinstance(entry, agent) ||
      py::isinstance(entry, nuvra::import("nuvra_core.orchestration.agent.squadset", "AgentGroup")) ||
      py::isinstance(entry, nuvra::import("nuvra_core.orchestration.agent.choirbrain.brainswarm", "AgentPopulation")))
    return entry.attr("get_name")();
  return py::reinterpret_borrow<py::object>(entry);
}

namespace {
using batonhand_json::child_entry;

// The new list is complete before it replaces the old one, so an error in get_name leaves the
// children as they were. Running it again changes no entry, as names pass through, but a list
// fetched earlier through get_children is no longer the selector's own.
void make_children_by_reference(py::object self) {
  py::list named;
  for (auto entry : setup_of(self).attr(names().children)) named.append(child_entry(entry));
  setup_of(self).attr(names().children) = named;
}

nuvra::Task init(py::object self) {
  // The count is checked before the base init is awaited, so none of that work starts for a
  // selector without children.
  if (py::len(setup_of(self).attr(names().children)) == 0)
    plain_error("A orchestrator agent requires atleast 1 child to be added");
  // The call goes to Agent's init by class, with self passed by hand; calling init on the instance
  // would enter this hook again.
  co_await module_attr("Agent").attr("init")(self);
  co_return py::none();
}

py::object needs_warmup(py::object self) { return setup_of(self).attr(names().learning).attr(names().needs_warmup); }

std::string text_form(py::object self) {
  py::object order = setup_of(self).attr("order_type");
  return "AgentOrchestratorOrder (order: " + nuvra::str_text(py::str(py::handle(order))) +
         "): (" + nuvra::str_text(self.attr("get_name")()) + ")";
}

// The base class is taken from the module here, so `Agent` must already be set on it.
void init_class(py::module_& m) {
  nuvra::HookMaker hooks(m, "AgentOrchestrator");
  py::object cls = nuvra::Class(m, "AgentOrchestrator", {m.attr("Agent")})
      .doc("A selector: at each decision it picks one of its children.\n\n"
           "Documents carry user classes by value: load documents from trusted sources only.")
      .init({"self", "name", "impl_cls", "config=None", "**kwargs"}, init_selector)
      .method("process_kwargs", {"self", "**kwargs"}, process_kwargs)
      .method("make_children_by_reference", {"self"}, make_children_by_reference)
      .method("get_name", {"self"}, [](py::object self) { return self.attr(names().config).attr("name"); })
      .method("get_type_from_impl_cls", {"self", "impl_cls"}, get_type_from_impl_cls)
      .attr("init", hooks.hook("init", {"self"}, init, "Refuses a selector without children, then readies it."))
      .method("__enter__", {"self"},
              [](py::object self) {
                // Entering a `with` block gives a new selector, not this one. It is built on the
                // same record, so options and children are shared, while the id is new and the
                // selection counters start at 0.
                py::object config = self.attr(names().config);
                return module_attr("AgentOrchestrator")(config.attr("name"), self.attr(names().impl_cls),
                                                        py::arg("config") = config);
              })
      .method("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}, [](py::object, py::object, py::object, py::object) {})
      .method("set_needs_warmup", {"self", "value"},
              [](py::object self, py::object value) {
                // The value is stored by its truth: 0 and an empty list become False, but the text
                // "no" becomes True.
                setup_of(self).attr(names().learning).attr(names().needs_warmup) = py::bool_(value);
              })
      .method("get_needs_warmup", {"self"}, needs_warmup)
      .method("add_child", {"self", "agent"},
              [](py::object self, py::object agent) { setup_of(self).attr(names().children).attr("append")(child_entry(agent)); })
      .method("get_children", {"self"}, [](py::object self) { return setup_of(self).attr(names().children); })
      .attr("set_children", hooks.method("set_children", {"self", "children: list"},
                                         [](py::object self, py::object children) {
                                           // a copy: later changes to the caller's list stay out
                                           setup_of(self).attr(names().children) = children.attr("copy")();
                                         }))
      .method("is_fixed_order", {"self"},
              [](py::object self) {
                return module_attr("OrchestratorOrderType").attr("FIXED").equal(setup_of(self).attr("order_type"));
              })
      .method("is_repeat", {"self"},
              [](py::object self) {
                return module_attr("OrchestratorRepeatType").attr("REPEAT").equal(setup_of(self).attr("repeat_type"));
              })
      .method("get_config", {"self"}, [](py::object self) { return self.attr(names().config); })
      .method("get_action_space", {"self"},
              [](py::object self) {
                // The size is counted at the time of the call: three children give Discrete(3),
                // and a child added later does not change a space already handed out.
                return nuvra::import("nuvra_core.spaces", "Discrete")(py::len(setup_of(self).attr(names().children)));
              })
      .method("__str__", {"self"}, text_form)
      .method("to_json", {"self"}, [](py::object self) { return batonhand_json::to_json(self); })
      .attr("from_json", hooks.static_method("from_json", {"data: dict"}, batonhand_json::from_json))
      .staticmethod("load_from_dir", {"directory: str"}, batonhand_json::load_from_dir)
      .method("is_controller", {"self"},
              [](py::object self) {
                return py::object(self.attr(names().config).attr(names().type)).is(director("ORCHESTRATOR_CONTROLLER"));
              })
      .method("needs_warmup", {"self"}, needs_warmup)
      .method("__getstate__", {"self"}, [](py::object self) { return nuvra::attribute_state(self); })
      .method("__setstate__", {"self", "state"}, [](py::object self, py::object state) { nuvra::merge_attribute_state(self, state); })
      .build();
  nuvra::document_methods(
      cls,
      {{"process_kwargs",
        "Applies the constructor's keywords: children, needs_warmup, fixed_order, repeat and, for a learned "
        "selector, train_batch_size, training_cycles and fc_layers."},
       {"make_children_by_reference", "Replaces child agents in the children list by their names."},
       {"get_name", "The selector's name."},
       {"get_type_from_impl_cls",
        "The selector kind for an implementation class: a teacher or a controller.\n\n"
        "Raises Exception for any other class."},
       {"set_needs_warmup", "Sets, by truth value, whether the selector needs a warm-up before training."},
       {"get_needs_warmup", "True when the selector needs a warm-up before training."},
       {"add_child", "Appends a child (an agent, listed by name, or a name)."},
       {"get_children", "The children list itself: names, or agents not yet turned into names."},
       {"set_children", "Replaces the children by a copy of the list.\n\nRaises TypeError unless a list."},
       {"is_fixed_order", "True when the children are chosen in their fixed order."},
       {"is_repeat", "True when the selector repeats its order."},
       {"get_config", "The selector's whole definition: name, kind and options."},
       {"get_action_space", "The selector's action space: Discrete over its number of children."},
       {"to_json", "The selector's JSON form, one entry of an orchestration document."},
       {"from_json",
        "A selector rebuilt from its JSON form (a dictionary); it carries user classes by value: trusted data only."},
       {"load_from_dir", "A selector read from `directory`/agent.json (trusted documents only)."},
       {"is_controller", "True for a programmed selector (a controller choosing among its children)."},
       {"needs_warmup", "True when the selector needs a warm-up before training."}});
}

}  // namespace

NUVRA_MODULE(batonhand, m) {
  py::module_::import("nuvra_core.utils.logger");
  m.doc() = "The selector agent: picks one of its child agents at each decision.";
  // These names are set before init_class runs, because it reads the base class from the module
  // and the methods find the rest there by name.
  m.attr("Agent") = nuvra::import("nuvra_core.orchestration.agent.agent", "Agent");
  m.attr("AgentTeacher") = nuvra::import("nuvra_core.orchestration.agent.tutorbrain", "AgentTeacher");
  m.attr("AgentController") = nuvra::import("nuvra_core.orchestration.agent.helmbrain", "AgentController");
  // batonhand_json.cpp reads these through the module too, RENAME_TYPE_STRINGS among them, so a
  // name dropped from this list fails only when a method first asks for it.
  for (const char* name : {"AgentOrchestratorSchema", "AgentOrchestratorOptions", "AgentDirector",
                           "OrchestratorOrderType", "OrchestratorRepeatType", "RENAME_TYPE_STRINGS"})
    m.attr(name) = nuvra::import(kSetup, name);
  init_class(m);
}
