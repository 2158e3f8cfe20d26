// Filling an orchestration from a tree of selectors, agents and groups.
#include <string>
#include <unordered_set>
#include <vector>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/module.h"

namespace orchestration {
namespace {

struct Visit {
  py::object node;
  std::vector<PyObject*> ancestors;  // the selectors above it, borrowed from the tree
};

bool among(const std::vector<PyObject*>& nodes, py::handle node) {
  for (PyObject* seen : nodes)
    if (seen == node.ptr()) return true;
  return false;
}

// Breadth first; a node met twice is taken once, and a selector among its own descendants is refused.
void fill_from_tree(py::object self, py::object tree) {
  std::vector<Visit> queue{{tree, {}}};
  std::unordered_set<PyObject*> seen;
  py::list agents, groups, selectors;
  for (size_t at = 0; at < queue.size(); ++at) {
    Visit visit = queue[at];
    py::object node = visit.node;
    if (!seen.insert(node.ptr()).second) continue;
    if (py::isinstance(node, selector_class())) {
      selectors.append(node);
      std::vector<PyObject*> ancestors = visit.ancestors;
      ancestors.push_back(node.ptr());
      py::object children = node.attr("get_children")();
      check_children(node, children);
      size_t place = 0;
      for (auto child : children) {
        if (py::isinstance<py::str>(child))
          nuvra::plain_error("Unknown node type: '" + nuvra::str_text(py::type::of(child)) + "': selector '" +
                             nuvra::str_text(node.attr("get_name")()) + "' lists child " + std::to_string(place) +
                             " by its name '" + nuvra::str_text(child) + "', and a tree gives its nodes as agents");
        ++place;
        if (among(ancestors, child))
          nuvra::value_error("Selector '" + nuvra::str_text(child.attr("get_name")()) +
                             "' is among its own descendants: an orchestration tree has no cycles");
        queue.push_back({py::reinterpret_borrow<py::object>(child), ancestors});
      }
    } else if (py::isinstance(node, module_attr("_SingularAgent")) || is_exactly(node, population_class())) {
      // A population is filed among the coordinated agents by add_agent, as a coordinated set is.
      agents.append(node);
    } else if (py::isinstance(node, group_class())) {
      groups.append(node);
      for (auto member : node.attr("get_agents")())
        queue.push_back({py::reinterpret_borrow<py::object>(member), visit.ancestors});
    } else {
      nuvra::plain_error("Unknown node type: '" + nuvra::str_text(py::type::of(node)) + "'");
    }
  }
  for (auto agent : agents) self.attr("add_agent")(agent);
  for (auto group : groups) self.attr("add_squadset")(group);
  // A group under a selector is known by its name from here on, so add_agent does not list it again.
  for (auto selector : selectors) {
    py::object children = selector.attr("get_children")();
    py::object fixed = selector.attr("is_fixed_order")();
    py::object warmup = selector.attr("needs_warmup")();
    self.attr("add_orchestrator_agent")(selector, children, py::arg("fixed_order") = fixed,
                                        py::arg("needs_warmup") = warmup);
  }
}

// A tree that cannot be taken leaves the orchestration as it was.
void create_from_tree(py::object self, py::object tree) {
  as_one_change(self, [&] { fill_from_tree(self, tree); });
  self.attr("graph") = nuvra::import("networkx", "DiGraph")();
  self.attr("build_graph")();
}

}  // namespace

void add_tree(nuvra::Class& cls, py::module_&) { cls.method("create_from_tree", {"self", "tree"}, create_from_tree); }

}  // namespace orchestration
