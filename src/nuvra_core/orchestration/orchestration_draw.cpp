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
// generations and gets a circle (and `in_rows` false).
py::dict layered_positions(py::object graph, bool& in_rows) {
  py::dict positions;
  py::list rows;
  in_rows = false;
  try {
    rows = py::list(nuvra::import("networkx", "topological_generations")(graph));
  } catch (py::error_already_set& e) {
    if (!e.matches(nuvra::import("networkx", "NetworkXUnfeasible").ptr())) throw;
    return nuvra::import("networkx", "circular_layout")(graph);
  }
  in_rows = true;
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

// Names are drawn as the text they are: matplotlib would read "$x^2$" as math, and refuse "$\frac$".
void as_plain_text(py::handle texts) {
  for (auto text : texts.attr("values")()) {
    text.attr("set_parse_math")(false);
    text.attr("set_usetex")(false);
  }
}

// Every rendering shows the orchestration as it stands, whatever ran before it.
void draw(py::object self) {
  build_graph(self);
  py::object graph = self.attr("graph");
  bool in_rows = false;
  py::object positions = py::len(graph) >= kLayeredFrom ? py::object(layered_positions(graph, in_rows))
                                                        : nuvra::import("networkx", "spring_layout")(graph);
  // In rows every edge runs down from a parent to its child: plain lines say it, at a fraction of
  // the cost of an arrow patch per edge.
  nuvra::import("networkx", "draw")(graph, positions, py::arg("with_labels") = false, py::arg("arrows") = !in_rows);
  py::object axes = nuvra::import("matplotlib.pyplot", "gca")();
  as_plain_text(nuvra::import("networkx", "draw_networkx_labels")(graph, positions, py::arg("font_weight") = "bold",
                                                                  py::arg("ax") = axes));
  nuvra::import("matplotlib.pyplot", "show")();
}

std::string node_line(NodeLookup& lookup, py::handle name) {
  py::object node = lookup(name);
  return nuvra::str_text(node.attr("get_name")()) + " (id: " + nuvra::str_text(node.attr("id")) + ")\n";
}

std::string draw_text(py::object self) {
  build_graph(self);
  py::object graph = self.attr("graph");
  NodeLookup lookup(self);
  std::string out;
  for (auto name : py::list(nuvra::import("networkx", "topological_sort")(graph))) {
    out += node_line(lookup, name);
    for (auto child : graph.attr("successors")(name)) out += "\u251c\u2500\u2500 " + node_line(lookup, child);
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
