// The graph of names over the orchestration's entities, its root and the training order.
#include <string>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/copies.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/nesting.h"

namespace orchestration {

py::object nx(const char* name) { return nuvra::import("networkx", name); }

void build_graph(py::object self) {
  py::object graph = nx("DiGraph")();
  // A failure part-way leaves the new, partial graph in place.
  self.attr("graph") = graph;
  for (auto agent : values(self.attr("agents"))) graph.attr("add_node")(agent.attr("get_name")());
  for (auto selector : values(self.attr("batonhands"))) {
    py::object name = selector.attr("get_name")();
    graph.attr("add_node")(name);
    // The children stay as the caller gave them (a tree of agents can be added elsewhere again).
    for (auto child : selector.attr("get_children")()) graph.attr("add_edge")(name, child_name(child));
  }
  for (auto coordinated : values(self.attr("agents_coordinated"))) graph.attr("add_node")(coordinated.attr("get_name")());
  // A group stands over its two members, so they are trained and found below it.
  for (auto group : self.attr("squadsets")) {
    py::object name = group.attr("get_name")();
    graph.attr("add_node")(name);
    for (auto member : group.attr("get_agents")()) graph.attr("add_edge")(name, member.attr("get_name")());
  }
}

NodeLookup::NodeLookup(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {
  const char* names[] = {"agents", "batonhands", "agents_coordinated"};
  for (int i = 0; i < 3; ++i) stores_[i] = self.attr(names[i]);
}

py::object NodeLookup::operator()(py::handle name) {
  for (const py::dict& store : stores_)
    if (store.contains(name)) return store[name];
  if (!indexed_) {
    // find_node's order past the stores, the first holder of a name winning as there.
    auto put = [this](py::object key, py::handle node) {
      if (!others_.contains(key)) others_[key] = node;
    };
    for (auto coordinated : values(stores_[2]))
      for (auto member : coordinated.attr("get_agents")()) put(member_name(member), member);
    for (auto group : self_.attr("squadsets"))
      for (const char* which : {"get_first_agent", "get_second_agent"}) {
        py::object member = group.attr(which)();
        put(member.attr("get_name")(), member);
      }
    for (auto group : self_.attr("squadsets")) put(group.attr("get_name")(), group);
    indexed_ = true;
  }
  if (others_.contains(name)) return others_[name];
  return get_node_by_name(self_, py::reinterpret_borrow<py::object>(name));  // its own error
}

namespace {

py::list topological_order(py::handle self) { return py::list(nx("topological_sort")(self.attr("graph"))); }

bool is_teacher(py::handle node) {
  return nuvra::has_attr(node, "is_teacher") && nuvra::truthy(node.attr("is_teacher")());
}

py::object get_top_agent(py::object self) {
  build_graph(self);
  py::object order = nx("topological_sort")(self.attr("graph"));
  py::object first = py::module_::import("builtins").attr("next")(py::iter(order), py::none());
  if (first.is_none()) nuvra::plain_error("Could not find a root node in the graph");
  return get_node_by_name(self, first);
}

py::list get_training_order(py::object self) {
  py::list nodes = topological_order(self);
  if (py::len(nodes) == 0)
    nuvra::plain_error("Could not generate a training order for the agents. Have any agents be defined?");
  py::object root = nodes[0];
  // Every node's level in one walk from the root: a path length per node would make the order
  // quadratic in a wide orchestration.
  py::dict levels = nx("single_source_shortest_path_length")(self.attr("graph"), root);
  NodeLookup lookup(self);
  py::list order;
  long current = 0;
  for (auto node : nodes) {
    if (!is_teacher(lookup(node))) continue;
    // NetworkX's own error for a node the root does not reach, as a path length would raise it.
    if (!levels.contains(node))
      nuvra::raise(nx("NetworkXNoPath"), nuvra::str_text(py::str("No path between {} and {}.").format(root, node)));
    const long level = nuvra::int_argument<long>(py::object(levels[node]), "path length");
    if (level == 0 || level > current) {
      if (level > current && py::len(order) > 0) order[py::len(order) - 1].attr("reverse")();
      py::list batch;
      batch.append(node);
      order.append(batch);
      current = level;
    } else {
      order[py::len(order) - 1].attr("append")(node);
    }
  }
  order.attr("reverse")();
  // Kept for validate_graph's last test; a copy, so the caller's changes stay out.
  py::list kept;
  for (auto batch : order) kept.append(nuvra::list_copy(batch));
  self.attr("agent_training_order") = kept;
  return order;
}

bool validate_graph(py::object self) {
  py::object graph = self.attr("graph");
  const bool connected = nuvra::truth(nx("is_weakly_connected")(graph));
  bool branching = true;
  long with_parent = 0, count = 0;
  py::object in_order = py::set();
  for (auto batch : self.attr("agent_training_order"))
    for (auto name : batch) in_order.attr("add")(name);
  bool trained = true;
  NodeLookup lookup(self);
  for (auto node : graph.attr("nodes")) {
    ++count;
    if (py::len(py::list(graph.attr("successors")(node))) == 1) branching = false;
    if (py::len(py::list(graph.attr("predecessors")(node))) > 0) ++with_parent;
    if (is_teacher(lookup(node)) && !in_order.contains(node))
      trained = false;
  }
  return connected && branching && count == with_parent + 1 && trained;
}

py::object as_node(py::object self, py::object agent) {
  return py::isinstance<py::str>(agent) ? get_node_by_name(self, agent) : agent;
}

// A group has no warm-up of its own: its members take that of the selectors above it.
bool parents_need_warmup(py::object self, py::object name) {
  thread_local int depth = 0;  // groups under groups: a cycle among them is refused, not followed forever
  nuvra::WalkLevel level(depth, "An agent group");
  for (auto parent : self.attr("graph").attr("predecessors")(name)) {
    py::object node = get_node_by_name(self, py::reinterpret_borrow<py::object>(parent));
    if (is_group(node) ? parents_need_warmup(self, node.attr("get_name")()) : nuvra::truthy(node.attr("needs_warmup")()))
      return true;
  }
  return false;
}

bool agent_needs_warmup(py::object self, py::object agent) {
  return parents_need_warmup(self, as_node(self, agent).attr("get_name")());
}

py::list children_of(py::handle node) {
  py::list names;
  if (!is_group(node)) {
    for (auto child : node.attr("get_children")()) names.append(child_name(child));
    return names;
  }
  for (auto member : node.attr("get_agents")()) names.append(member.attr("get_name")());
  return names;
}

py::list get_older_sibling_agents(py::object self, py::object agent) {
  agent = as_node(self, agent);
  py::object name = agent.attr("get_name")();
  py::list siblings;
  for (auto parent : self.attr("graph").attr("predecessors")(name)) {
    for (auto child : children_of(get_node_by_name(self, py::reinterpret_borrow<py::object>(parent))))
      siblings.append(child);
    siblings = py::list(siblings[py::slice(0, nuvra::int_argument<long>(siblings.attr("index")(name), "index"), 1)]);
  }
  return siblings;
}

void set_action_space(py::object self, py::object space) {
  for (auto agent : values(self.attr("agents"))) agent.attr("set_action_space")(space);
  for (auto member : group_members(self)) member.attr("set_action_space")(space);
}

void set_sim_sensor_space(py::object self, py::object space) {
  for (const char* store : {"agents", "batonhands", "agents_coordinated"})
    for (auto agent : values(self.attr(store))) agent.attr("set_sim_sensor_space")(space);
  for (auto member : group_members(self)) member.attr("set_sim_sensor_space")(space);
}

}  // namespace

void add_graph(nuvra::Class& cls, py::module_&) {
  cls.method("build_graph", {"self"}, build_graph)
      .method("get_top_agent", {"self"}, get_top_agent)
      .method("get_training_order", {"self"}, get_training_order)
      .method("validate_graph", {"self"}, validate_graph)
      .method("set_action_space", {"self", "action_space"}, set_action_space)
      .method("set_sim_sensor_space", {"self", "sim_sensor_space"}, set_sim_sensor_space)
      .method("agent_needs_warmup", {"self", "agent"}, agent_needs_warmup)
      .method("get_older_sibling_agents", {"self", "agent"}, get_older_sibling_agents);
}

}  // namespace orchestration
