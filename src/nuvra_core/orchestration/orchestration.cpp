// nuvra_core.orchestration.orchestration: Orchestration, the agents, selectors, groups, coordinated
// agents, sensors and perceptors of one orchestration, and the graph over them.
#include "nuvra_core/orchestration/orchestration.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/argcheck.h"
#include "runtime/blocking.h"
#include "runtime/docstrings.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/walks.h"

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
py::object sensor_class() { return nuvra::import("nuvra_core.orchestration.sensors.sensor", "Sensor"); }
py::object perceptor_class() { return nuvra::import("nuvra_core.orchestration.perceptor.perceptor", "Perceptor"); }
bool is_exactly(py::handle obj, py::handle cls) { return py::type::of(obj).is(cls); }

py::list values(py::handle mapping) { return py::list(mapping.attr("values")()); }

py::list group_members(py::handle self) {
  py::list out;
  for (auto group : self.attr("squadsets"))
    for (auto member : group.attr("get_agents")()) out.append(member);
  return out;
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

// What an add operation changed, so that a refused add leaves the orchestration and the agents it
// was given as they were before the call. An add inside another (the children of a selector, the
// tree builder's adds) hands what it changed to the outer one when it succeeds.
class Changes {
 public:
  explicit Changes(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)), outer_(innermost_) {
    for (const char* store : kStores) {
      py::object held = self_.attr(store);
      stores_.push_back({store, held, held.attr("copy")()});
    }
    innermost_ = this;
  }
  ~Changes() { innermost_ = outer_; }
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  static void on_failure(std::function<void()> undo) {
    if (innermost_ != nullptr) innermost_->undo_.push_back(std::move(undo));
  }

  // A selector stored or given new children: the outermost add looks for cycles through it.
  static void placed(py::object selector) {
    if (innermost_ != nullptr) innermost_->placed_.push_back(std::move(selector));
  }

  bool outermost() const { return outer_ == nullptr; }
  const std::vector<py::object>& placed_selectors() const { return placed_; }

  void keep() {
    if (outer_ != nullptr) {
      for (auto& undo : undo_) outer_->undo_.push_back(std::move(undo));
      for (auto& selector : placed_) outer_->placed_.push_back(std::move(selector));
    }
    undo_.clear();
    placed_.clear();
  }

  // Undoing never hides the error that made the add fail; an interrupt still passes.
  void undo() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) quietly(*it);
    for (const Store& store : stores_)
      quietly([&] {
        self_.attr(store.name) = store.held;
        if (py::isinstance<py::list>(store.held)) {
          store.held.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), store.before);
        } else {
          store.held.attr("clear")();
          store.held.attr("update")(store.before);
        }
      });
    NameIndex::restored(self_);
  }

 private:
  static constexpr const char* kStores[] = {"agents", "batonhands", "agents_coordinated", "squadsets", "sensors",
                                            "perceptors"};
  struct Store {
    const char* name;
    py::object held, before;
  };
  py::object self_;
  Changes* outer_;
  std::vector<Store> stores_;
  std::vector<std::function<void()>> undo_;
  std::vector<py::object> placed_;
  static thread_local Changes* innermost_;
};
thread_local Changes* Changes::innermost_ = nullptr;

// The empty scenario an agent without any gets, taken back if the add fails.
void default_scenario(py::object agent) {
  py::object scenario = empty_scenario();
  agent.attr("add_scenario")(scenario);
  Changes::on_failure([agent, scenario] {
    py::object scenarios = agent.attr("get_scenarios")();
    for (Py_ssize_t i = py::len(scenarios) - 1; i >= 0; --i)
      if (py::object(scenarios[py::int_(i)]).is(scenario)) {
        scenarios.attr("pop")(i);
        return;
      }
  });
}

[[noreturn]] void unknown_kind(py::handle agent) {
  nuvra::plain_error("Unknown agent type: '" + nuvra::str_text(py::type::of(agent)) +
                     "': add an Agent, AgentOrchestrator, AgentGroup, AgentCoordinatedSet or AgentPopulation itself, "
                     "with your own class as its implementation (impl_cls), not a subclass of one of them");
}

bool is_kind(py::handle agent) {
  for (const py::object& kind : {agent_base(), set_class(), population_class(), selector_class(), group_class()})
    if (is_exactly(agent, kind)) return true;
  return false;
}

// One agent and what it brings along, parents before children, depth first, in the order given;
// iterative, so a tree of any depth is taken top-down as it is bottom-up. An agent met again is
// taken once; another entity under a name already held is refused before anything of it is added.
void add_one(py::object self, py::object top) {
  std::vector<py::object> pending{std::move(top)};
  while (!pending.empty()) {
    py::object agent = std::move(pending.back());
    pending.pop_back();
    if (py::isinstance<py::str>(agent)) continue;
    if (!is_kind(agent)) unknown_kind(agent);
    py::object name = agent.attr("get_name")();
    const std::string shown = kind_of(agent) + " '" + nuvra::str_text(name) + "'";
    if (is_exactly(agent, group_class())) {
      if (group_listed(self, agent)) continue;
      claim_members(self, agent, shown);
    } else {
      if (claim_name(self, agent, name, shown)) continue;
      if (is_exactly(agent, set_class()) || is_exactly(agent, population_class())) claim_members(self, agent, shown);
      if (is_exactly(agent, selector_class())) check_children(agent, agent.attr("get_children")());
    }
    if (!is_exactly(agent, group_class()) && !nuvra::truthy(agent.attr("get_scenarios")())) {
      log().warning("Agent '" + nuvra::str_text(agent.attr("get_name")()) +
                    "' was defined without any scenarios. Defaulting to an empty scenario {}");
      default_scenario(agent);
    }
    const char* below = "get_agents";
    if (is_exactly(agent, agent_base())) {
      self.attr("agents")[agent.attr("get_name")()] = agent;
      continue;
    } else if (is_exactly(agent, set_class()) || is_exactly(agent, population_class())) {
      self.attr("agents_coordinated")[agent.attr("get_name")()] = agent;
      NameIndex::stored(self, agent);
    } else if (is_exactly(agent, selector_class())) {
      self.attr("batonhands")[agent.attr("get_name")()] = agent;
      Changes::placed(agent);
      below = "get_children";
    } else {
      self.attr("squadsets").attr("append")(agent);
      NameIndex::stored(self, agent);
    }
    py::tuple next = py::tuple(py::reinterpret_borrow<py::object>(agent.attr(below)()));
    for (size_t i = next.size(); i > 0; --i) pending.push_back(next[i - 1]);
  }
}

void add_agent(py::object self, py::object agent) {
  as_one_change(self, [&] { add_one(self, agent); });
}

bool all_text(py::handle items) {
  for (auto item : items)
    if (!py::isinstance<py::str>(item)) return false;
  return true;
}

// The children and warm-up flag a selector had before an add changed them, restored if it fails.
void keep_selector_settings(py::object selector) {
  py::object setup = selector.attr("brainsetup");
  py::object unset = nuvra::import("builtins", "object")();
  py::object children = nuvra::attr_or(setup, "children", unset);
  py::object learning = setup.attr("learning");
  py::object warmup = learning.attr("needs_warmup");
  Changes::on_failure([setup, children, unset, learning, warmup] {
    if (!children.is(unset)) setup.attr("children") = children;
    learning.attr("needs_warmup") = warmup;
  });
}

void add_selector(py::object self, py::object selector, py::object children, py::object fixed_order,
                  py::object repeat, py::object needs_warmup) {
  const bool fixed = nuvra::truthy(fixed_order), warmup = nuvra::truthy(needs_warmup);
  if (!fixed && warmup)
    nuvra::plain_error("A agent cannot be both fixed_order=False and needs_warm_up=True " +
                                      nuvra::str_text(selector.attr("get_name")()));
  if (children.is_none()) children = py::list();  // a fresh list for each call
  if (py::len(children) == 0 && nuvra::truthy(selector.attr("get_children")())) children = selector.attr("get_children")();
  check_children(selector, children);
  py::object name = selector.attr("get_name")();
  const bool converted = is_exactly(selector, agent_base());
  // A plain agent becomes a new selector, which nothing holds yet: whatever holds the name is another entity.
  claim_name(self, converted ? py::none() : selector, name, "selector '" + nuvra::str_text(name) + "'");
  py::object scenarios = selector.attr("brainsetup").attr("scenarios");
  if (py::len(scenarios) == 0) {
    log().warning("Orchestrator Agent '" + nuvra::str_text(selector.attr("get_name")()) +
                  "' was defined without any scenarios. Defaulting to an empty scenario {}");
    default_scenario(selector);
  }
  if (converted) {
    py::object checkpoint = selector.attr("get_checkpoint_uri")();
    py::object kept = py::list(scenarios);
    py::object names = children;
    if (!all_text(children)) {
      py::list named;
      for (auto child : children) named.append(child_name(child));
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
    keep_selector_settings(selector);
    selector.attr("set_children")(children);
    selector.attr("brainsetup").attr("learning").attr("needs_warmup") = warmup;
  }
  self.attr("batonhands")[selector.attr("get_name")()] = selector;
  Changes::placed(selector);
  for (auto child : nuvra::items_snapshot(selector.attr("get_children")()))
    add_one(self, py::reinterpret_borrow<py::object>(child));
}

void add_orchestrator_agent(py::object self, py::object selector, py::object children, py::object fixed_order,
                            py::object repeat, py::object needs_warmup) {
  as_one_change(self, [&] { add_selector(self, selector, children, fixed_order, repeat, needs_warmup); });
}

// Registered under its name, its members' names checked as add_agent checks them.
void add_coordinated_agent(py::object self, py::object agent) {
  py::object name = agent.attr("get_name")();
  const std::string shown = kind_of(agent) + " '" + nuvra::str_text(name) + "'";
  claim_name(self, agent, name, shown);
  claim_members(self, agent, shown);
  self.attr("agents_coordinated")[name] = agent;
  NameIndex::stored(self, agent);
}

void add_squadset(py::object self, py::object group) {
  claim_members(self, group, "group '" + nuvra::str_text(group.attr("get_name")()) + "'");
  self.attr("squadsets").attr("append")(group);
  NameIndex::stored(self, group);
}

// The items of a list argument, each of `cls`, checked before the first is added; a wrong one is
// named by its place ("add_sensors() argument 'sensors[2]' must be Sensor, not int").
py::tuple require_items(py::handle items, py::handle cls, const char* function, const char* argument,
                        const char* expected) {
  py::tuple given = nuvra::items_snapshot(items);
  for (size_t i = 0; i < given.size(); ++i)
    if (!py::isinstance(given[i], cls))
      nuvra::argument_type_error(function, std::string(argument) + "[" + std::to_string(i) + "]", expected, given[i]);
  return given;
}

// The same perceptor may be listed twice; another entity of its name is refused.
void add_perceptor(py::object self, py::object perceptor) {
  nuvra::require_instance(perceptor, perceptor_class(), "perceptor", "add_perceptor");
  py::object name = perceptor.attr("get_name")();
  claim_name(self, perceptor, name, "perceptor '" + nuvra::str_text(name) + "'");
  self.attr("perceptors").attr("append")(perceptor);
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
     "Raises Exception for an object of no known kind (a subclass of one counts as none); an add that fails "
     "leaves the orchestration and the agents it was given as they were."},
    {"add_coordinated_agent", "Registers a coordinated set or population under its name, without its members."},
    {"add_squadset", "Appends an agent group to the orchestration's groups, unchecked."},
    {"update_squadsets",
     "Deprecated: gives every group whose first member has the agent's name that agent as its first member."},
    {"add_sensors",
     "Adds each sensor of the list in order, through add_sensor, all or none.\n\nRaises TypeError unless a list."},
    {"add_sensor", "Appends a sensor to the orchestration's sensors, unchecked."},
    {"get_sensors", "The orchestration's list of sensors itself (not a copy)."},
    {"add_perceptors",
     "Adds each perceptor of the list in order, through add_perceptor, all or none.\n\n"
     "Raises TypeError unless a list."},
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
    {"draw",
     "Shows a picture of the graph in a window (needs matplotlib's interactive back end); from 500 nodes the "
     "nodes are laid out in rows, one per level below the root."},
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
     "then rebuilds the graph; a tree that cannot be taken leaves the orchestration as it was."},
    {"export_inference", "Writes the document to <name>.json through export(), with no ids: no agent exports itself."},
    {"restore_from_checkpoint",
     "Has every agent and selector restore itself from its own subfolder of `checkpoint_dir`."}});
}

}  // namespace

void as_one_change(py::handle self, const std::function<void()>& body) {
  NameIndex names(self);
  Changes changes(self);
  try {
    body();
    if (changes.outermost()) refuse_cycles(self, changes.placed_selectors());
  } catch (...) {
    nuvra::park_if_thread_exit();
    changes.undo();
    throw;
  }
  changes.keep();
}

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
                         "Registers a selector over `children`; a plain agent is turned into a selector first. An add that "
                         "fails leaves the orchestration and the agents it was given as they were."))
      .method("add_coordinated_agent", {"self", "coordinated_agent"}, add_coordinated_agent)
      .method("add_squadset", {"self", "squadset"}, add_squadset)
      // Deprecated: replaces the first member of every group whose first member has the agent's name.
      .method("update_squadsets", {"self", "squadset"}, update_squadsets)
      .attr("add_sensors", hooks.method("add_sensors", {"self", "sensors: list"},
                                        [](py::object self, py::object sensors) {
                                          py::tuple given = require_items(sensors, sensor_class(), "add_sensors",
                                                                          "sensors", "Sensor");
                                          as_one_change(self, [&] {
                                            for (auto s : given) self.attr("add_sensor")(s);
                                          });
                                        }))
      .method("add_sensor", {"self", "sensor"},
              [](py::object self, py::object sensor) {
                nuvra::require_instance(sensor, sensor_class(), "sensor", "add_sensor");
                self.attr("sensors").attr("append")(sensor);
              })
      .method("get_sensors", {"self"}, [](py::object self) { return self.attr("sensors"); })
      .attr("add_perceptors", hooks.method("add_perceptors", {"self", "perceptors: list"},
                                           [](py::object self, py::object perceptors) {
                                             py::tuple given = require_items(perceptors, perceptor_class(),
                                                                             "add_perceptors", "perceptors", "Perceptor");
                                             as_one_change(self, [&] {
                                               for (auto p : given) self.attr("add_perceptor")(p);
                                             });
                                           }))
      .method("add_perceptor", {"self", "perceptor"}, add_perceptor)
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
