// One name, one entity: which entity holds a name, the refusal of a second one, what a selector
// may list as a child, and the refusal of a cycle among selectors.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/module.h"
#include "runtime/walks.h"

namespace orchestration {
namespace {

std::string quoted(py::handle name) { return "'" + nuvra::str_text(name) + "'"; }

[[noreturn]] void name_taken(const std::string& adding, const std::string& holder) {
  nuvra::value_error("Could not add " + adding + ": " + holder +
                     " already has that name, and one name stands for one entity (nothing was added)");
}

struct Holder {
  py::object entity;
  std::string shown;  // "agent 'nav'", "member 'm1' of group 'm1_m2'"
};

// The holders of names past the stores, in the order get_node_by_name looks (the members of the
// coordinated sets, then of the groups), then the perceptors; the first holder in each wins.
class Holders {
 public:
  explicit Holders(py::handle self) {
    for (auto coordinated : values(self.attr("agents_coordinated"))) add_coordinated(coordinated);
    for (auto group : self.attr("squadsets")) add_group(group);
    for (auto perceptor : self.attr("perceptors")) add_perceptor(perceptor);
    sizes_ = sizes(self);
  }

  // The stores' sizes when the index last took them all in: one that differs was changed
  // behind the index's back (restored, or filled by other code), and the index is built again.
  static std::array<Py_ssize_t, 3> sizes(py::handle self) {
    return {nuvra::length(self.attr("agents_coordinated")), nuvra::length(self.attr("squadsets")),
            nuvra::length(self.attr("perceptors"))};
  }
  bool current(py::handle self) const { return sizes(self) == sizes_; }
  // `entity` was just stored in the store `which` (0 coordinated, 1 groups): false when the index
  // missed another change meanwhile.
  bool took(py::handle self, int which, py::handle entity) {
    std::array<Py_ssize_t, 3> expected = sizes_;
    ++expected[which];
    if (sizes(self) != expected) return false;
    if (which == 0) add_coordinated(entity);
    else add_group(entity);
    sizes_ = expected;
    return true;
  }

  void add_coordinated(py::handle coordinated) {
    const std::string of = " of " + kind_of(coordinated) + " " + quoted(coordinated.attr("get_name")());
    for (auto member : nuvra::items_snapshot(coordinated.attr("get_agents")())) {
      py::object name = member_name(member);
      put(tiers_[0], name, member, "member " + quoted(name) + of);
    }
  }
  void add_group(py::handle group) {
    listed_.add(py::int_(reinterpret_cast<uintptr_t>(group.ptr())));
    const std::string of = " of group " + quoted(group.attr("get_name")());
    for (auto member : nuvra::items_snapshot(group.attr("get_agents")())) {
      py::object name = member.attr("get_name")();
      put(tiers_[1], name, member, "member " + quoted(name) + of);
    }
  }
  void add_perceptor(py::handle perceptor) {
    py::object name = perceptor.attr("get_name")();
    put(tiers_[2], name, perceptor, "perceptor " + quoted(name));
  }

  bool listed(py::handle group) const { return listed_.contains(py::int_(reinterpret_cast<uintptr_t>(group.ptr()))); }

  Holder find(py::handle name) const {
    for (const py::dict& tier : tiers_)
      if (tier.contains(name)) {
        py::tuple held = tier[name];
        return {held[0], nuvra::str_text(held[1])};
      }
    return {};
  }

 private:
  static void put(py::dict& tier, py::handle name, py::handle entity, const std::string& shown) {
    if (!tier.contains(name)) tier[name] = py::make_tuple(entity, shown);
  }
  py::dict tiers_[3];
  py::set listed_;  // the groups stored, by identity (the store holds them)
  std::array<Py_ssize_t, 3> sizes_{};
};

// The index of the outermost add under way (built at its first look-up, kept up to date by the
// adds), so an add of many entities looks up each name once instead of walking them all.
struct Active {
  py::object self;
  std::shared_ptr<Holders> holders;  // shared: a look-up under way keeps the one it started with
};
thread_local Active* active = nullptr;

// The entity holding `name`: the stores, then `others`.
Holder holder_of(py::handle self, py::handle name, const Holders& others) {
  for (const char* store : {"agents", "batonhands", "agents_coordinated"}) {
    py::dict entries = self.attr(store);
    if (entries.contains(name)) {
      py::object entity = entries[name];
      return {entity, kind_of(entity) + " " + quoted(name)};
    }
  }
  return others.find(name);
}

// The index for `self`: the add's own, or one built for this look-up outside an add.
std::shared_ptr<Holders> holders_for(py::handle self) {
  if (active != nullptr && active->self.is(self)) {
    if (!active->holders || !active->holders->current(self)) active->holders = std::make_shared<Holders>(self);
    return active->holders;
  }
  return std::make_shared<Holders>(self);
}

bool claim_with(py::handle self, py::handle entity, py::handle name, const std::string& shown,
                const Holders& others) {
  Holder holder = holder_of(self, name, others);
  if (!holder.entity) return false;
  if (holder.entity.is(entity)) return true;
  // A population's agent is the population itself, and may bear its name.
  if (is_exactly(holder.entity, population_class()) && holder.entity.attr("get_agent")().is(entity)) return true;
  name_taken(shown, holder.shown);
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

NameIndex::NameIndex(py::handle self) {
  if (active != nullptr) return;  // an inner add keeps the outermost's
  active = new Active{py::reinterpret_borrow<py::object>(self), nullptr};
  owner_ = true;
}

NameIndex::~NameIndex() {
  if (!owner_) return;
  delete active;
  active = nullptr;
}

void NameIndex::stored(py::handle self, py::handle entity) {
  if (active == nullptr || !active->self.is(self) || !active->holders) return;
  const int which = is_exactly(entity, group_class()) ? 1 : 0;
  const std::shared_ptr<Holders> held = active->holders;  // alive through the members' calls
  if (!held->took(self, which, entity) && active->holders == held) active->holders.reset();
}

void NameIndex::restored(py::handle self) {
  if (active != nullptr && active->self.is(self)) active->holders.reset();
}

bool group_listed(py::handle self, py::handle group) { return holders_for(self)->listed(group); }

bool claim_name(py::handle self, py::handle entity, py::handle name, const std::string& shown) {
  return claim_with(self, entity, name, shown, *holders_for(self));
}

void claim_members(py::handle self, py::handle owner, const std::string& owner_shown) {
  py::tuple members = nuvra::items_snapshot(owner.attr("get_agents")());
  py::object owner_name = owner.attr("get_name")();
  const bool population = is_exactly(owner, population_class());
  const std::shared_ptr<Holders> others = holders_for(self);
  py::dict first;  // name -> the first member of that name
  for (size_t i = 0; i < members.size(); ++i) {
    py::object name = member_name(members[i]);
    const std::string shown = "member " + quoted(name) + " of " + owner_shown;
    // A population's agent is the population itself, and may bear its name.
    if (!population && name.equal(owner_name)) name_taken(shown, owner_shown);
    if (!first.contains(name)) first[name] = members[i];
    else if (!py::object(first[name]).is(members[i])) name_taken(shown, "member " + quoted(name) + " of " + owner_shown);
    claim_with(self, members[i], name, shown, *others);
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

namespace {

// The strongly connected parts of the selectors' graph below some names (Tarjan's, iterative):
// one walk over what lies below them, however deep.
class Below {
 public:
  explicit Below(py::dict selectors) : selectors_(std::move(selectors)) {}

  // Whether a way leads down from `child` back to `name`, where `name`'s stored selector lists `child`.
  bool leads_back(py::handle child, py::handle name) {
    if (child.equal(name)) return true;
    const int from = walk(name), to = node(child);
    return part_[from] == part_[to];
  }

 private:
  int node(py::handle name) {
    if (ids_.contains(name)) return py::int_(ids_[name]);
    const int id = static_cast<int>(order_.size());
    ids_[name] = id;
    names_.push_back(py::reinterpret_borrow<py::object>(name));
    order_.push_back(-1);
    low_.push_back(0);
    part_.push_back(-1);
    on_stack_.push_back(false);
    return id;
  }

  std::vector<int> children_of(int id) {
    std::vector<int> out;
    const py::object& name = names_[id];
    if (!selectors_.contains(name)) return out;
    py::tuple children = nuvra::items_snapshot(py::object(selectors_[name]).attr("get_children")());
    for (auto entry : children) {
      py::object child = child_name(entry);
      if (py::isinstance<py::str>(child)) out.push_back(node(child));
    }
    return out;
  }

  int walk(py::handle root) {
    const int start = node(root);
    if (order_[start] >= 0) return start;
    struct Frame {
      int id;
      std::vector<int> children;
      size_t next = 0;
    };
    std::vector<Frame> frames;
    auto enter = [&](int id) {
      order_[id] = low_[id] = counter_++;
      stack_.push_back(id);
      on_stack_[id] = true;
      frames.push_back({id, children_of(id)});
    };
    enter(start);
    while (!frames.empty()) {
      Frame& top = frames.back();
      if (top.next < top.children.size()) {
        const int child = top.children[top.next++];
        if (order_[child] < 0) enter(child);
        else if (on_stack_[child]) low_[top.id] = std::min(low_[top.id], order_[child]);
        continue;
      }
      const int id = top.id;
      frames.pop_back();
      if (!frames.empty()) low_[frames.back().id] = std::min(low_[frames.back().id], low_[id]);
      if (low_[id] != order_[id]) continue;
      while (true) {
        const int member = stack_.back();
        stack_.pop_back();
        on_stack_[member] = false;
        part_[member] = id;
        if (member == id) break;
      }
    }
    return start;
  }

  py::dict selectors_, ids_;
  std::vector<py::object> names_;
  std::vector<int> order_, low_, part_, stack_;
  std::vector<bool> on_stack_;
  int counter_ = 0;
};

}  // namespace

// The orchestration was without cycles before the add, so a cycle it made runs through a selector it placed:
// one whose child has a way down back to it. The parts below the placed selectors are found in
// one walk; the way named in the refusal is looked for only once a cycle is known.
void refuse_cycles(py::handle self, const std::vector<py::object>& placed) {
  py::dict selectors = self.attr("batonhands");
  Below below(selectors);
  for (const py::object& selector : placed) {
    py::object name = selector.attr("get_name")();
    // A selector the store does not hold under its name (replaced meanwhile) is looked at on its own.
    const bool stored = selectors.contains(name) && py::object(selectors[name]).is(selector);
    py::tuple children = nuvra::items_snapshot(selector.attr("get_children")());
    for (size_t place = 0; place < children.size(); ++place) {
      py::object child = child_name(children[place]);
      if (!py::isinstance<py::str>(child)) continue;
      if (stored && !below.leads_back(child, name)) continue;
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
