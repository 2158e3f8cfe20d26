// What the parts of nuvra_core.orchestration.orchestration share: the kinds, the logger, the look-ups.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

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
bool is_exactly(py::handle obj, py::handle cls);
bool is_group(py::handle node);

py::list values(py::handle mapping);  // list(mapping.values())
// The members of every group, first then second, group after group.
py::list group_members(py::handle self);

// The entity of that name (Part order), or a null object when there is none.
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
void as_one_change(py::handle self, const std::function<void()>& body);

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
