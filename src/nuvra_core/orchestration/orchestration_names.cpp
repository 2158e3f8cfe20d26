// One name, one entity: which entity holds a name, the refusal of a second one, what a selector
// may list as a child, and the refusal of a cycle among selectors.
#include <string>
#include <vector>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/module.h"
#include "runtime/walks.h"

namespace orchestration {
namespace {

std::string quoted(py::handle name) { return "'" + nuvra::str_text(name) + "'"; }

struct Holder {
  py::object entity;
  std::string shown;  // "agent 'nav'", "member 'm1' of group 'm1_m2'"
};

// The entity holding `name`, in the order get_node_by_name looks, then the perceptors.
Holder holder_of(py::handle self, py::handle name) {
  for (const char* store : {"agents", "batonhands", "agents_coordinated"}) {
    py::dict entries = self.attr(store);
    if (entries.contains(name)) {
      py::object entity = entries[name];
      return {entity, kind_of(entity) + " " + quoted(name)};
    }
  }
  for (auto coordinated : values(self.attr("agents_coordinated")))
    for (auto member : nuvra::items_snapshot(coordinated.attr("get_agents")()))
      if (member_name(member).equal(name))
        return {py::reinterpret_borrow<py::object>(member),
                "member " + quoted(name) + " of " + kind_of(coordinated) + " " + quoted(coordinated.attr("get_name")())};
  for (auto group : self.attr("squadsets"))
    for (auto member : nuvra::items_snapshot(group.attr("get_agents")()))
      if (member.attr("get_name")().equal(name))
        return {py::reinterpret_borrow<py::object>(member),
                "member " + quoted(name) + " of group " + quoted(group.attr("get_name")())};
  for (auto perceptor : self.attr("perceptors"))
    if (perceptor.attr("get_name")().equal(name))
      return {py::reinterpret_borrow<py::object>(perceptor), "perceptor " + quoted(name)};
  return {};
}

[[noreturn]] void name_taken(const std::string& adding, const std::string& holder) {
  nuvra::value_error("Could not add " + adding + ": " + holder +
                     " already has that name, and one name stands for one entity (nothing was added)");
}

}  // namespace

std::string kind_of(py::handle entity) {
  if (is_exactly(entity, agent_base())) return "agent";
  if (is_exactly(entity, selector_class())) return "selector";
  if (is_exactly(entity, set_class())) return "coordinated set";
  if (is_exactly(entity, population_class())) return "population";
  if (is_exactly(entity, group_class())) return "group";
  if (py::isinstance(entity, perceptor_class())) return "perceptor";
  return nuvra::type_name(entity);
}

py::object member_name(py::handle member) {
  if (nuvra::has_attr(member, "get_name")) return member.attr("get_name")();
  return member.attr("name");
}

bool claim_name(py::handle self, py::handle entity, py::handle name, const std::string& shown) {
  Holder holder = holder_of(self, name);
  if (!holder.entity) return false;
  if (holder.entity.is(entity)) return true;
  // A population's agent is the population itself, and may bear its name.
  if (is_exactly(holder.entity, population_class()) && holder.entity.attr("get_agent")().is(entity)) return true;
  name_taken(shown, holder.shown);
}

void claim_members(py::handle self, py::handle owner, const std::string& owner_shown) {
  py::tuple members = nuvra::items_snapshot(owner.attr("get_agents")());
  py::object owner_name = owner.attr("get_name")();
  const bool population = is_exactly(owner, population_class());
  for (size_t i = 0; i < members.size(); ++i) {
    py::object name = member_name(members[i]);
    const std::string shown = "member " + quoted(name) + " of " + owner_shown;
    // A population's agent is the population itself, and may bear its name.
    if (!population && name.equal(owner_name)) name_taken(shown, owner_shown);
    for (size_t j = 0; j < i; ++j)
      if (member_name(members[j]).equal(name) && !members[j].is(members[i]))
        name_taken(shown, "member " + quoted(name) + " of " + owner_shown);
    claim_name(self, members[i], name, shown);
  }
}

bool is_child_kind(py::handle child) {
  return py::isinstance<py::str>(child) || py::isinstance(child, agent_base()) || py::isinstance(child, group_class()) ||
         py::isinstance(child, population_class());
}

void check_children(py::handle selector, py::handle children) {
  py::tuple entries = nuvra::items_snapshot(children);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (is_child_kind(entries[i])) continue;
    nuvra::type_error("Selector " + quoted(selector.attr("get_name")()) + ": child " + std::to_string(i) + " is " +
                      nuvra::echo_text(py::repr(entries[i])) + " (" + nuvra::type_name(entries[i]) +
                      "); a child is an agent, a selector, a group, a coordinated set or population, or the name of one");
  }
}

py::object child_name(py::handle child) {
  if (py::isinstance<py::str>(child) || !is_child_kind(child)) return py::reinterpret_borrow<py::object>(child);
  return child.attr("get_name")();
}

namespace {

// The names on a way down from `from` to `to` through selectors' children, both included; empty when there is none.
std::vector<py::object> way_down(const py::dict& selectors, py::object from, const py::object& to) {
  py::dict came_from;  // name -> the selector above it on the first way found
  std::vector<py::object> open{from};
  came_from[from] = py::none();
  while (!open.empty()) {
    py::object name = open.back();
    open.pop_back();
    if (name.equal(to)) {
      std::vector<py::object> way;
      for (py::object at = name; !at.is_none(); at = came_from[at]) way.insert(way.begin(), at);
      return way;
    }
    if (!selectors.contains(name)) continue;
    py::tuple children = nuvra::items_snapshot(py::object(selectors[name]).attr("get_children")());
    for (size_t i = children.size(); i-- > 0;) {
      py::object child = child_name(children[i]);
      if (!py::isinstance<py::str>(child) || came_from.contains(child)) continue;
      came_from[child] = name;
      open.push_back(child);
    }
  }
  return {};
}

}  // namespace

// The orchestration was without cycles before the add, so a cycle it made runs through a selector it placed:
// one whose child has a way down back to it.
void refuse_cycles(py::handle self, const std::vector<py::object>& placed) {
  py::dict selectors = self.attr("batonhands");
  for (const py::object& selector : placed) {
    py::object name = selector.attr("get_name")();
    py::tuple children = nuvra::items_snapshot(selector.attr("get_children")());
    for (size_t place = 0; place < children.size(); ++place) {
      py::object child = child_name(children[place]);
      if (!py::isinstance<py::str>(child)) continue;
      std::vector<py::object> way = way_down(selectors, child, name);
      if (way.empty()) continue;
      std::string cycle = nuvra::str_text(name);
      for (const py::object& step : way) cycle += " → " + nuvra::str_text(step);
      nuvra::value_error("Selector " + quoted(name) + " cannot have " + quoted(child) + " as its child " +
                         std::to_string(place) + ": " + quoted(child) + " is above it (" + cycle +
                         "), and an orchestration has no cycles");
    }
  }
}

}  // namespace orchestration
