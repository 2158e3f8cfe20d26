// Showing an orchestration to a person: a picture of the graph, a text tree and a framed summary.
#include <string>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/module.h"

namespace orchestration {
namespace {

constexpr int kWidth = 80;
// From this many nodes NetworkX's default layout needs SciPy, which the kit does not depend on.
constexpr Py_ssize_t kLayeredFrom = 500;

// Each generation of the topological order a row, root on top; a graph with a cycle has no
// generations and gets a circle.
py::dict layered_positions(py::object graph) {
  py::dict positions;
  py::list rows;
  try {
    rows = py::list(nuvra::import("networkx", "topological_generations")(graph));
  } catch (py::error_already_set& e) {
    if (!e.matches(nuvra::import("networkx", "NetworkXUnfeasible").ptr())) throw;
    return nuvra::import("networkx", "circular_layout")(graph);
  }
  const double depth = static_cast<double>(rows.size());
  double y = 0;
  for (auto row : rows) {
    py::list names = py::list(py::reinterpret_borrow<py::object>(row));
    const double width = static_cast<double>(py::len(names));
    double x = 0;
    for (auto name : names) positions[name] = py::make_tuple((x++ + 0.5) / width, 1.0 - (y + 0.5) / depth);
    ++y;
  }
  return positions;
}

void draw(py::object self) {
  py::object graph = self.attr("graph");
  py::object positions = py::none();
  if (py::len(graph) >= kLayeredFrom) positions = layered_positions(graph);
  nuvra::import("networkx", "draw")(graph, positions, py::arg("with_labels") = true, py::arg("font_weight") = "bold");
  nuvra::import("matplotlib.pyplot", "show")();
}

std::string node_line(py::object self, py::handle name) {
  py::object node = get_node_by_name(self, py::reinterpret_borrow<py::object>(name));
  return nuvra::str_text(node.attr("get_name")()) + " (id: " + nuvra::str_text(node.attr("id")) + ")\n";
}

std::string draw_text(py::object self) {
  py::object graph = self.attr("graph");
  std::string out;
  for (auto name : py::list(nuvra::import("networkx", "topological_sort")(graph))) {
    out += node_line(self, name);
    for (auto child : graph.attr("successors")(name)) out += "\u251c\u2500\u2500 " + node_line(self, child);
  }
  return out;
}

std::string centred(const std::string& title) {
  return nuvra::str_text(py::str(title).attr("center")(kWidth, "="));
}

std::string summary(py::object self) {
  const std::string rule(kWidth, '=');
  std::string out = rule + "\n" + centred(" Orchestration '" + nuvra::str_text(self.attr("id")) + "' ") + "\n" + rule + "\n";
  const std::pair<const char*, const char*> counts[] = {
      {"# Sensors: ", "sensors"},   {"# Perceptors: ", "perceptors"},  {"# Agents: ", "agents"},
      {"# AgentGroups: ", "squadsets"}, {"# Orchestrators: ", "batonhands"}, {"# Coordinated Agents: ", "agents_coordinated"}};
  for (const auto& [label, store] : counts) out += label + std::to_string(py::len(self.attr(store))) + "\n";
  return out + centred(" GRAPH: ") + "\n" + draw_text(self) + rule + "\n";
}

}  // namespace

void add_rendering(nuvra::Class& cls, py::module_&) {
  cls.method("draw", {"self"}, draw).method("draw_text", {"self"}, draw_text).method("__str__", {"self"}, summary);
}

}  // namespace orchestration
