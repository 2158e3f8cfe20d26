// What the parts of nuvra_core.orchestration.orchestration share: the kinds, the logger, the look-ups.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "runtime/classes.h"
#include "runtime/log.h"

namespace orchestration {
namespace py = pybind11;

constexpr const char* kModule = "nuvra_core.orchestration.orchestration";

const nuvra::Logger& log();
py::object module_attr(const char* name);

// The entity kinds, by exact class.
py::object agent_base();
py::object selector_class();
py::object group_class();
py::object set_class();
py::object population_class();
py::object sensor_class();
py::object perceptor_class();
bool is_exactly(py::handle obj, py::handle cls);
bool is_group(py::handle node);

py::list values(py::handle mapping);  // list(mapping.values())
// The members of every group, first then second, group after group.
py::list group_members(py::handle self);

// The entity of that name, or a null object when there is none. Looked for in the agents,
// selectors and coordinated sets, then among the members of the sets and of the groups, then
// among the groups; the first holder of the name wins.
py::object find_node(py::handle self, py::handle name);
py::object get_node_by_name(py::object self, py::object name);
// A member's name, also of one still held as its record.
py::object member_name(py::handle member);
// get_node_by_name for the nodes of a whole walk: the stores are read once, and what they do not
// hold (group and set members, groups) is indexed once, at the first name that needs it; so a walk
// costs time linear in the entities, with get_node_by_name's answers and errors.
class NodeLookup {
 public:
  explicit NodeLookup(py::handle self);
  py::object operator()(py::handle name);

 private:
  py::object self_;
  py::dict stores_[3];
  py::dict others_;
  bool indexed_ = false;
};
void build_graph(py::object self);

// Runs an add operation so that, if it fails, the stores and the agents it changed are as before.
// The outermost one refuses, before it returns, a cycle through a selector placed meanwhile.
void as_one_change(py::handle self, const std::function<void()>& body);

// While the outermost add of an orchestration runs, the holders of names that the stores do not
// key (members of sets and groups, perceptors) are indexed once, at the first look-up, and the add
// keeps the index up to date: `stored` after it stores a coordinated set, population or group,
// `restored` after it puts the stores back. An inner add uses the outermost's.
class NameIndex {
 public:
  explicit NameIndex(py::handle self);
  ~NameIndex();
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;
  static void stored(py::handle self, py::handle entity);
  static void restored(py::handle self);

 private:
  bool owner_ = false;
};

// Names (orchestration_names.cpp). "agent", "selector", "coordinated set", "population", "group", "perceptor".
std::string kind_of(py::handle entity);
// The name of a member of a coordinated agent or group (a member still a record has a name field).
py::object member_name(py::handle member);
// Refuses (a ValueError naming both) `entity`, shown as `shown` ("selector 'nav'"), when another
// entity holds `name`; true when `entity` itself holds it already.
bool claim_name(py::handle self, py::handle entity, py::handle name, const std::string& shown);
// The same for the members of a group or coordinated agent, among themselves and against the rest.
void claim_members(py::handle self, py::handle owner, const std::string& owner_shown);
// Whether the orchestration's groups hold `group` itself.
bool group_listed(py::handle self, py::handle group);
// Refuses (a TypeError naming the selector, the place and the value) a child that is neither a
// name nor an agent, selector, group, coordinated set or population.
void check_children(py::handle selector, py::handle children);
// The name a child stands for in the graph (a name as it is).
py::object child_name(py::handle child);
// Refuses a cycle of selectors (by name) through one of `placed`, naming the selector, the child's
// place and the child.
void refuse_cycles(py::handle self, const std::vector<py::object>& placed);

// Runs a clean-up step whose ordinary error must not hide the one being handled; an interrupt still passes.
void quietly(const std::function<void()>& step);

// What an export writes into a user's folder, put in place together (orchestration_staging.cpp):
// files and folders are made below area(), a private folder inside `out`, and placed with
// place(); commit() renames them over their destinations (what was there moved aside) and makes
// the folders asked for; roll_back() undoes all of it, the output folder included when this made
// it. The private folder goes when the Staging does; its lock, held until then, tells the next
// export a killed one's, which it removes.
class Staging {
 public:
  explicit Staging(std::string out);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::string& area() const { return area_; }
  void place(std::string staged, std::string destination);
  void make_folder(std::string path);
  void commit();
  void roll_back();

 private:
  struct Moved {
    std::string destination, aside;  // aside: where the old one waits, empty when there was none
  };
  void make_parents(const std::string& path);
  void make_area();
  void remove_made();
  void release_lock();

  std::string out_, area_;
  int lock_ = -1;  // the private folder's lock, held while the export runs
  bool made_out_ = false;
  std::vector<std::pair<std::string, std::string>> placed_;
  std::vector<std::string> folders_, made_;
  std::vector<Moved> moved_;
};

// An OSError of a write below `staged` in the private folder that names no file or a file there (a
// full disk, say), raised again naming `final`, the destination it was for; any other error as it is.
[[noreturn]] void name_the_destination(py::error_already_set& e, const std::string& staged, const std::string& final);

// Each part adds its operations to the class.
void add_container(nuvra::Class& cls, py::module_& m);
void add_graph(nuvra::Class& cls, py::module_& m);
void add_rendering(nuvra::Class& cls, py::module_& m);
void add_document(nuvra::Class& cls, py::module_& m);
void add_initialisation(nuvra::Class& cls, py::module_& m);
void add_tree(nuvra::Class& cls, py::module_& m);
void add_local_export(nuvra::Class& cls, py::module_& m);
void add_export(nuvra::Class& cls, py::module_& m);
void add_packaging(nuvra::Class& cls, py::module_& m);
void init_schema(py::module_& m);

}  // namespace orchestration
