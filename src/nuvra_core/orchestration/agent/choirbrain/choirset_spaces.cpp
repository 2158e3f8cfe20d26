// AgentCoordinatedSet's spaces and checkpoints: spread over the members and gathered from them,
// member by member in list order; spaces are keyed by member name.
#include <algorithm>
#include <string>

#include "nuvra_core/orchestration/agent/choirbrain/choirset.h"
#include "runtime/argcheck.h"
#include "runtime/paths.h"

namespace choirset {
namespace {

py::object spaces(const char* name) { return nuvra::import("nuvra_core.spaces", name); }

void set_sim_sensor_space(py::object self, py::object sim_sensor_space) {
  self.attr("sim_sensor_space") = sim_sensor_space;
  for (auto member : self.attr("get_agents")()) {
    py::object name = member.attr("get_name")();
    member.attr("set_sim_sensor_space")(sim_sensor_space[name]);
  }
}

void set_action_space(py::object self, py::object action_space) {
  py::object converted = spaces("convert_to_nuvra_space")(action_space);
  self.attr("action_space") = converted;
  for (auto member : self.attr("get_agents")()) {
    py::object name = member.attr("get_name")();
    member.attr("set_action_space")(converted[name]);
  }
}

void update(py::object self, py::object other_agent) {
  py::list mine = py::list(self.attr("get_agents")());
  py::list theirs = py::list(other_agent.attr("get_agents")());
  const size_t pairs = std::min(py::len(mine), py::len(theirs));
  for (size_t i = 0; i < pairs; ++i) mine[i].attr("update")(theirs[i]);
}

py::object get_action_space(py::object self) {
  py::dict gathered;
  for (auto member : self.attr("get_agents")()) {
    py::object space = member.attr("get_action_space")();
    gathered[member.attr("get_name")()] = space;
  }
  return spaces("Dict")(gathered);
}

// Only when every member has a simulator sensor space does the set have one.
py::object get_sim_sensor_space(py::object self) {
  py::dict gathered;
  for (auto member : self.attr("get_agents")()) {
    py::object space = member.attr("get_sim_sensor_space")();
    if (space.is_none()) return py::none();
    gathered[member.attr("get_name")()] = space;
  }
  return spaces("Dict")(gathered);
}

// A member read from a document stays its record until the set is initialised: the record takes
// the location its agent's document would carry (a population's, its one agent's).
void member_takes(py::handle member, py::handle location) {
  py::module_ setup = setup_module();
  if (py::isinstance(member, setup.attr("AgentPopulationSchema"))) return member_takes(member.attr("agent"), location);
  if (!py::isinstance(member, setup.attr("AgentSchema"))) {
    member.attr("set_checkpoint_uri")(location);
    return;
  }
  py::object model = nuvra::attr_or(member.attr("config"), "model", py::none());  // a controller's carries none
  if (!model.is_none()) model.attr("checkpoint_uri") = location;
}

// The set's location, which every member takes as its own checkpoint directory.
void take_location(py::object self, py::object location) {
  py::object model = self.attr("brainsetup").attr("model");
  model.attr("checkpoint_uri") = location;
  for (auto member : self.attr("get_agents")()) member_takes(member, model.attr("checkpoint_uri"));
}

// The set keeps its checkpoints one level below the directory, in a folder named after it. An
// http location names the checkpoint archive itself, as a plain agent's does, and is kept as given.
void set_checkpoint_uri(py::object self, py::object checkpoint_directory) {
  nuvra::require_type(checkpoint_directory, &PyUnicode_Type, "checkpoint_directory");
  const std::string directory = nuvra::path_text(checkpoint_directory, "checkpoint_directory");
  if (directory.starts_with("http")) return take_location(self, checkpoint_directory);
  py::object name = self.attr("get_name")();
  nuvra::require_path_name(name, "The coordinated set's name");
  take_location(self, py::str(directory + "/" + nuvra::name_text(name, "name")));
}

// As a plain agent does: the directory is the set's checkpoint location, and its members'.
void restore_from_checkpoint(py::object self, py::object directory) {
  nuvra::require_type(directory, &PyUnicode_Type, "directory");
  take_location(self, directory);
}

py::object get_checkpoint_uri(py::object self) {
  py::object location = self.attr("brainsetup").attr("model").attr("checkpoint_uri");
  if (!location.is_none()) nuvra::require_exact_result(location, &PyUnicode_Type);
  return location;
}

}  // namespace

void add_spaces(nuvra::Class& cls) {
  cls.method("set_sim_sensor_space", {"self", "sim_sensor_space"}, set_sim_sensor_space)
      .method("set_action_space", {"self", "action_space"}, set_action_space)
      .method("update", {"self", "other_agent"}, update)
      .method("has_custom_sensor_space", {"self"}, [](py::object) { return false; })
      .method("has_custom_action_space", {"self"}, [](py::object) { return false; })
      .method("get_action_space", {"self"}, get_action_space)
      .method("get_sim_sensor_space", {"self"}, get_sim_sensor_space)
      .method("set_checkpoint_uri", {"self", "checkpoint_directory: str"}, set_checkpoint_uri)
      .method("get_checkpoint_uri", {"self"}, get_checkpoint_uri)
      .method("restore_from_checkpoint", {"self", "directory: str"}, restore_from_checkpoint);
}

}  // namespace choirset
