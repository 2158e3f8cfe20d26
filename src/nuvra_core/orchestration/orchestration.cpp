// nuvra_core.orchestration.orchestration: Orchestration, the agents, selectors, groups, coordinated
// agents, sensors and perceptors of one orchestration, and the graph over them.
#include "nuvra_core/orchestration/orchestration.h"

#include <string>

#include "runtime/docstrings.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/nesting.h"

namespace orchestration {

const nuvra::Logger& log() {
  static const nuvra::Logger l(kModule);
  return l;
}

py::object module_attr(const char* name) { return py::module_::import(kModule).attr(name); }

py::object agent_base() { return nuvra::import("nuvra_core.orchestration.agent.agent", "Agent"); }
py::object selector_class() { return nuvra::import("nuvra_core.orchestration.agent.batonhand", "AgentOrchestrator"); }
py::object group_class() { return nuvra::import("nuvra_core.orchestration.agent.squadset", "AgentGroup"); }
py::object set_class() {
  return nuvra::import("nuvra_core.orchestration.agent.choirbrain.choirset", "AgentCoordinatedSet");
}
py::object population_class() {
  return nuvra::import("nuvra_core.orchestration.agent.choirbrain", "AgentCoordinatedPopulation");
}
bool is_exactly(py::handle obj, py::handle cls) { return py::type::of(obj).is(cls); }

py::list values(py::handle mapping) { return py::list(mapping.attr("values")()); }

py::list group_members(py::handle self) {
  py::list out;
  for (auto group : self.attr("squadsets"))
    for (auto member : group.attr("get_agents")()) out.append(member);
  return out;
}

// A member still held as its record (a set read from a document, not yet initialised) has a name field.
py::object member_name(py::handle member) {
  if (nuvra::has_attr(member, "get_name")) return member.attr("get_name")();
  return member.attr("name");
}

py::object find_node(py::handle self, py::handle name) {
  for (const char* store : {"agents", "batonhands", "agents_coordinated"}) {
    py::dict entries = self.attr(store);
    if (entries.contains(name)) return entries[name];
  }
  for (auto coordinated : values(self.attr("agents_coordinated")))
    for (auto member : coordinated.attr("get_agents")())
      if (member_name(member).equal(name)) return py::reinterpret_borrow<py::object>(member);
  for (auto group : self.attr("squadsets")) {
    for (const char* which : {"get_first_agent", "get_second_agent"}) {
      py::object member = group.attr(which)();
      if (member.attr("get_name")().equal(name)) return member;
    }
  }
  // A group listed among a selector's children is a node of the graph under its own name.
  for (auto group : self.attr("squadsets"))
    if (group.attr("get_name")().equal(name)) return py::reinterpret_borrow<py::object>(group);
  return py::object();
}

bool is_group(py::handle node) { return is_exactly(node, group_class()); }

py::object get_node_by_name(py::object self, py::object name) {
  py::object node = find_node(self, name);
  if (!node) nuvra::plain_error("Could not find node with name '" + nuvra::str_text(name) + "'");
  return node;
}

namespace {

void init_orchestration(py::object self) {
  self.attr("id") = py::str(nuvra::import("uuid", "uuid4")());
  self.attr("graph") = nuvra::import("networkx", "DiGraph")();
  self.attr("agent_training_order") = py::list();
  self.attr("sensors") = py::list();
  self.attr("perceptors") = py::list();
  self.attr("agents") = py::dict();
  self.attr("squadsets") = py::list();
  self.attr("batonhands") = py::dict();
  self.attr("agents_coordinated") = py::dict();
  self.attr("environment_name") = py::none();
  self.attr("agent_to_train") = py::none();
}

py::object empty_scenario() { return nuvra::import("nuvra_core.orchestration.scenario.scenario", "Scenario")(py::dict()); }

void add_agent(py::object self, py::object agent) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "An agent");
  if (py::isinstance<py::str>(agent)) return;
  if (find_node(self, agent.attr("get_name")())) return;
  if (!is_exactly(agent, group_class()) && !nuvra::truthy(agent.attr("get_scenarios")())) {
    log().warning("Agent '" + nuvra::str_text(agent.attr("get_name")()) +
                  "' was defined without any scenarios. Defaulting to an empty scenario {}");
    agent.attr("add_scenario")(empty_scenario());
  }
  if (is_exactly(agent, agent_base())) {
    self.attr("agents")[agent.attr("get_name")()] = agent;
  } else if (is_exactly(agent, set_class()) || is_exactly(agent, population_class())) {
    self.attr("agents_coordinated")[agent.attr("get_name")()] = agent;
    for (auto member : agent.attr("get_agents")()) add_agent(self, py::reinterpret_borrow<py::object>(member));
  } else if (is_exactly(agent, selector_class())) {
    self.attr("batonhands")[agent.attr("get_name")()] = agent;
    for (auto child : agent.attr("get_children")()) add_agent(self, py::reinterpret_borrow<py::object>(child));
  } else if (is_exactly(agent, group_class())) {
    self.attr("squadsets").attr("append")(agent);
    for (auto member : agent.attr("get_agents")()) add_agent(self, py::reinterpret_borrow<py::object>(member));
  } else {
    nuvra::plain_error("Unknown agent type: '" + nuvra::str_text(py::type::of(agent)) + "'");
  }
}

bool all_text(py::handle items) {
  for (auto item : items)
    if (!py::isinstance<py::str>(item)) return false;
  return true;
}

void add_orchestrator_agent(py::object self, py::object selector, py::object children, py::object fixed_order,
                            py::object repeat, py::object needs_warmup) {
  const bool fixed = nuvra::truthy(fixed_order), warmup = nuvra::truthy(needs_warmup);
  if (!fixed && warmup)
    nuvra::plain_error("A agent cannot be both fixed_order=False and needs_warm_up=True " +
                                      nuvra::str_text(selector.attr("get_name")()));
  py::object scenarios = selector.attr("brainsetup").attr("scenarios");
  if (py::len(scenarios) == 0) {
    log().warning("Orchestrator Agent '" + nuvra::str_text(selector.attr("get_name")()) +
                  "' was defined without any scenarios. Defaulting to an empty scenario {}");
    selector.attr("add_scenario")(empty_scenario());
  }
  if (children.is_none()) children = py::list();  // a fresh list for each call
  if (py::len(children) == 0 && nuvra::truthy(selector.attr("get_children")())) children = selector.attr("get_children")();
  if (is_exactly(selector, agent_base())) {
    py::object checkpoint = selector.attr("get_checkpoint_uri")();
    py::object kept = py::list(scenarios);
    py::object names = children;
    if (!all_text(children)) {
      py::list named;
      for (auto child : children) named.append(child.attr("get_name")());
      names = named;
    }
    py::object made = selector_class()(py::arg("name") = selector.attr("get_name")(),
                                       py::arg("impl_cls") = selector.attr("get_impl_cls")(),
                                       py::arg("fixed_order") = fixed, py::arg("repeat") = nuvra::truthy(repeat),
                                       py::arg("needs_warmup") = warmup, py::arg("children") = names);
    made.attr("set_checkpoint_uri")(checkpoint);
    for (auto scenario : kept) made.attr("add_scenario")(scenario);
    selector = made;
  } else {
    selector.attr("set_children")(children);
    selector.attr("brainsetup").attr("learning").attr("needs_warmup") = warmup;
  }
  self.attr("batonhands")[selector.attr("get_name")()] = selector;
  for (auto child : selector.attr("get_children")()) add_agent(self, py::reinterpret_borrow<py::object>(child));
}

void update_squadsets(py::object self, py::object agent) {
  py::object name = agent.attr("get_name")();
  for (auto group : self.attr("squadsets"))
    if (group.attr("get_first_agent")().attr("get_name")().equal(name)) group.attr("set_first_agent")(agent);
}

py::list all_agents(py::object self) {
  py::list out;
  for (const char* store : {"agents", "batonhands", "agents_coordinated"})
    for (auto agent : values(self.attr(store))) out.append(agent);
  return out;
}

// What help() shows for the methods whose builders take no doc text.
void document_orchestration_methods(py::handle cls) {
  nuvra::document_methods(cls, {
    {"get_id", "The orchestration's id, a UUID text made when it was created."},
    {"add_agent",
     "Registers an agent of any kind (plain, selector, group, coordinated set or population) and the agents "
     "below it; a name stands for an agent registered elsewhere and is skipped, as is a name already known. "
     "An agent without scenarios gets an empty one, with a warning.\n\n"
     "Raises Exception for an object of no known kind (a subclass of one counts as none)."},
    {"add_coordinated_agent", "Registers a coordinated set or population under its name, without its members."},
    {"add_squadset", "Appends an agent group to the orchestration's groups, unchecked."},
    {"update_squadsets",
     "Deprecated: gives every group whose first member has the agent's name that agent as its first member."},
    {"add_sensors", "Adds each sensor of the list in order, through add_sensor.\n\nRaises TypeError unless a list."},
    {"add_sensor", "Appends a sensor to the orchestration's sensors, unchecked."},
    {"get_sensors", "The orchestration's list of sensors itself (not a copy)."},
    {"add_perceptors",
     "Adds each perceptor of the list in order, through add_perceptor.\n\nRaises TypeError unless a list."},
    {"add_perceptor", "Appends a perceptor to the orchestration's perceptors, unchecked."},
    {"has_node_with_name", "True when an agent, selector, coordinated agent or group member has this name."},
    {"get_node_by_name",
     "The agent, selector, coordinated agent, group member or group of that name.\n\n"
     "Raises Exception \"Could not find node with name '<name>'\" when there is none."},
    {"get_all_agents", "A new list of the plain agents, then the selectors, then the coordinated agents."},
    {"get_all_agents_names", "The names of get_all_agents(), in the same order."},
    {"build_graph",
     "Rebuilds the directed graph of agent names, an edge from each selector to each of its children; "
     "turns every selector's children into names."},
    {"get_top_agent", "Rebuilds the graph and returns the agent at its root (the node without a parent)."},
    {"get_training_order",
     "The training order: a list of batches of agent names, deepest batch first. Only after init().\n\n"
     "Raises when the orchestration is not initialised, has no agents, or its graph has no single root."},
    {"validate_graph",
     "True when the graph is connected, has one root, no node with exactly one child, and every teacher is "
     "in a batch of agent_training_order."},
    {"set_action_space", "Hands the action space to the plain agents and the group members."},
    {"set_sim_sensor_space", "Hands the simulator's sensor space to every agent of every kind."},
    {"agent_needs_warmup", "True when a selector above the agent (a name or an agent) needs a warm-up."},
    {"get_older_sibling_agents",
     "The children listed before the agent (a name or an agent) by its parent selector; empty for the root."},
    {"draw", "Shows a picture of the graph in a window (needs matplotlib's interactive back end)."},
    {"draw_text", "The graph as text: each node in topological order, a line, and its children beneath it."},
    {"to_json", "The orchestration document: a dictionary with every entity's JSON form, the graph and the version."},
    {"from_json",
     "A new Orchestration from its document (a dictionary), the user classes it carries rebuilt: "
     "trusted documents only. `ignore_version` false refuses a document of another kit version."},
    {"get_remote_loaded_modules", "The implementation modules that the remotely run entities have loaded."},
    {"get_remote_dependencies", "The package requirements of the remotely run entities' implementations."},
    {"set_active_directory",
     "Gives every trainable entity a checkpoint location below this working directory (call after init)."},
    {"replace_perceptor_from_local_plugin",
     "Points the named perceptor at a plug-in folder on this machine instead of its remote address; "
     "`rewrite_legacy_brevantic_imports` rewrites the plug-in's old package names in place first.\n\n"
     "Raises ValueError when no perceptor has that name."},
    {"create_from_tree",
     "Fills the orchestration from a tree of agent objects (a selector, plain agent or group at its root), "
     "then rebuilds the graph."},
    {"export_inference", "Writes the document to <name>.json through export(), with no ids: no agent exports itself."},
    {"restore_from_checkpoint",
     "Has every agent and selector restore itself from its own subfolder of `checkpoint_dir`."}});
}

}  // namespace

void add_container(nuvra::Class& cls, py::module_& m) {
  nuvra::HookMaker hooks(m, "Orchestration");
  cls.init({"self"}, init_orchestration)
      .method("get_id", {"self"}, [](py::object self) { return self.attr("id"); })
      .method("add_agent", {"self", "agent"}, add_agent)
      .attr("add_orchestrator_agent",
            hooks.method("add_orchestrator_agent",
                         {"self", "orchestrator_agent", "children: Optional[list] = None", "fixed_order: bool = False",
                          "repeat: bool = False", "needs_warmup: bool = False"},
                         add_orchestrator_agent,
                         "Registers a selector over `children`; a plain agent is turned into a selector first."))
      .method("add_coordinated_agent", {"self", "coordinated_agent"},
              [](py::object self, py::object agent) { self.attr("agents_coordinated")[agent.attr("get_name")()] = agent; })
      .method("add_squadset", {"self", "squadset"},
              [](py::object self, py::object group) { self.attr("squadsets").attr("append")(group); })
      // Deprecated: replaces the first member of every group whose first member has the agent's name.
      .method("update_squadsets", {"self", "squadset"}, update_squadsets)
      .attr("add_sensors", hooks.method("add_sensors", {"self", "sensors: list"},
                                        [](py::object self, py::object sensors) {
                                          for (auto s : sensors) self.attr("add_sensor")(s);
                                        }))
      .method("add_sensor", {"self", "sensor"},
              [](py::object self, py::object sensor) { self.attr("sensors").attr("append")(sensor); })
      .method("get_sensors", {"self"}, [](py::object self) { return self.attr("sensors"); })
      .attr("add_perceptors", hooks.method("add_perceptors", {"self", "perceptors: list"},
                                           [](py::object self, py::object perceptors) {
                                             for (auto p : perceptors) self.attr("add_perceptor")(p);
                                           }))
      .method("add_perceptor", {"self", "perceptor"},
              [](py::object self, py::object perceptor) { self.attr("perceptors").attr("append")(perceptor); })
      // Only "not found" answers false: an entity that fails while being searched is an error.
      .attr("has_node_with_name", hooks.method("has_node_with_name", {"self", "name: str"},
                                               [](py::object self, py::object name) {
                                                 return static_cast<bool>(find_node(self, name));
                                               }))
      .attr("get_node_by_name", hooks.method("get_node_by_name", {"self", "name: str"}, get_node_by_name))
      .method("get_all_agents", {"self"}, all_agents)
      .method("get_all_agents_names", {"self"}, [](py::object self) {
        py::list names;
        for (auto agent : all_agents(self)) names.append(agent.attr("get_name")());
        return names;
      });
}

}  // namespace orchestration

NUVRA_MODULE(orchestration, m) {
  using namespace orchestration;
  py::module_::import("nuvra_core.utils.logger");
  m.doc() = "Orchestration: the entities of one orchestration, its graph, training order, document and exports.\n\n"
            "Documents carry user classes by value: load documents from trusted sources only.";
  m.attr("_SingularAgent") = agent_base();
  m.attr("Agent") = agent_base();
  init_schema(m);
  nuvra::Class cls(m, "Orchestration");
  cls.doc("The agents, selectors, groups, coordinated agents, sensors and perceptors of one orchestration.\n\n"
          "`from_json` and `load` rebuild the user classes a document carries: use them on trusted documents "
          "only.");
  add_container(cls, m);
  add_graph(cls, m);
  add_rendering(cls, m);
  add_document(cls, m);
  add_initialisation(cls, m);
  add_tree(cls, m);
  add_local_export(cls, m);
  add_export(cls, m);
  add_packaging(cls, m);
  py::object built = cls.build();
  py::object guard = nuvra::import("nuvra_core.decorators.ensure_is_initialized", "ensure_is_initialized");
  built.attr("get_training_order") = guard(built.attr("__dict__")["get_training_order"]);
  document_orchestration_methods(built);
  // Code that imports `Agent` from this module gets the orchestration (the agent base is `_SingularAgent`).
  m.attr("Agent") = built;
  m.attr("AgentSchema") = m.attr("OrchestrationSchema");
}
