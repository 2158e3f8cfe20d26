// Readying every entity at once, the remote entities' modules and requirements, working directories.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/paths.h"

namespace orchestration {
namespace {

// All entity initialisations start together on the caller's loop; the first failure is raised
// while the others run on (gather retrieves their errors).
nuvra::Task init(py::object self) {
  // Rebuilt first, so the graph matches the entities that are about to start.
  build_graph(self);
  // Collects what each init() call returns; nothing is awaited until the gather below, which is
  // what lets the entities run side by side.
  py::list pending;
  log().info("- Initializing Perceptors");
  for (auto perceptor : self.attr("perceptors")) pending.append(perceptor.attr("init")());
  log().info("- Initializing Agents");
  for (auto agent : values(self.attr("agents"))) pending.append(agent.attr("init")());
  log().info("- Initializing Agents - Orchestrators");
  for (auto selector : values(self.attr("batonhands"))) pending.append(selector.attr("init")());
  log().info("- Initializing Agents - Coordinated");
  for (auto coordinated : values(self.attr("agents_coordinated"))) pending.append(coordinated.attr("init")());
  // A member the orchestration also holds as an agent (a tree's group) is initialised once.
  std::unordered_set<PyObject*> started;  // the stores hold every one of them meanwhile
  // Seeded with the agents already queued above. The comparison is by object identity, so a
  // different object with the same name still gets its own init.
  for (auto agent : values(self.attr("agents"))) started.insert(agent.ptr());
  // insert().second is false for an object already in the set, so a member shared by two groups is
  // queued once as well.
  for (auto member : group_members(self))
    if (started.insert(member.ptr()).second) pending.append(member.attr("init")());
  co_await nuvra::import("asyncio", "gather")(*pending);
  // Reached only when every awaited init succeeded; after a failure this call does not set the
  // flag.
  self.attr("_is_initialized") = true;
  co_return py::none();
}

// Agents, selectors, coordinated agents, perceptors, then group members.
py::list remote_entities(py::object self) {
  // Nothing here removes duplicates, unlike init, so an agent that is also a group member can
  // appear twice. Callers that need distinct results must see to it themselves, as
  // get_remote_dependencies does.
  py::list out;
  for (const char* store : {"agents", "batonhands", "agents_coordinated"})
    for (auto entity : values(self.attr(store)))
      if (nuvra::truthy(entity.attr("is_remote")())) out.append(entity);
  for (auto perceptor : self.attr("perceptors"))
    if (nuvra::truthy(perceptor.attr("is_remote")())) out.append(perceptor);
  for (auto member : group_members(self))
    if (nuvra::truthy(member.attr("is_remote")())) out.append(member);
  return out;
}

// Keeps the order of remote_entities, leaves out entities whose module is None, and may repeat a
// module.
py::list get_remote_loaded_modules(py::object self) {
  py::list out;
  for (auto entity : remote_entities(self)) {
    py::object module = entity.attr("impl_cls_module");
    if (!module.is_none()) out.append(module);
  }
  return out;
}

// Gathers the requirements of all remote entities, then keeps the first occurrence of each:
// "numpy", "scipy", "numpy" gives "numpy", "scipy". Requirements must be hashable, since a set
// tracks those met.
py::list get_remote_dependencies(py::object self) {
  py::list all;
  for (auto entity : remote_entities(self))
    for (auto dep : entity.attr("deps")) all.append(dep);
  py::list out;
  py::set seen;
  for (auto dep : all) {
    if (seen.contains(dep)) continue;
    seen.add(dep);
    // A substring test on the requirement's text, so "brevantic==1" and "my-brevantic-tools" are
    // both left out.
    if (!nuvra::truth(py::str(dep).attr("__contains__")("brevantic"))) out.append(dep);
  }
  return out;
}

// Members are named as text and looked up on AgentDirector in turn; the first equal one ends the
// search, and an unknown name raises when it is reached.
bool kind_in(py::handle entity, std::initializer_list<const char*> members) {
  py::object director = nuvra::import("nuvra_core.config.brainkind", "AgentDirector");
  py::object type = entity.attr("config").attr("type");
  for (const char* member : members)
    if (type.equal(director.attr(member))) return true;
  return false;
}

using Locations = std::vector<std::pair<py::object, py::object>>;

// Names come from documents: each must stay one directory level below the working directory.
void point_below(Locations& locations, py::handle entity, const std::string& directory) {
  // With directory "/work" and an entity named "pilot" the location is "/work/pilot/", trailing
  // slash included.
  py::object name = entity.attr("get_name")();
  nuvra::require_path_name(name, "agent name");
  locations.emplace_back(py::reinterpret_borrow<py::object>(entity),
                         py::str(directory + "/" + nuvra::name_text(name, "agent name") + "/"));
}

// Every location is worked out, and every name checked, before the first entity takes one.
void set_active_directory(py::object self, py::object active_directory) {
  const std::string directory = nuvra::path_text(active_directory, "active_directory");
  Locations locations;
  // Agents and selectors of other kinds are passed over and keep the checkpoint location they
  // have.
  for (auto agent : values(self.attr("agents")))
    if (kind_in(agent, {"TEACHER", "TEACHER_GOAL"})) point_below(locations, agent, directory);
  for (auto selector : values(self.attr("batonhands")))
    if (kind_in(selector, {"ORCHESTRATOR", "ORCHESTRATOR_GOAL"})) point_below(locations, selector, directory);
  // Coordinated agents are taken whatever their type, without the kind test used for the other
  // stores.
  for (auto coordinated : values(self.attr("agents_coordinated"))) point_below(locations, coordinated, directory);
  // Group members take the working directory itself, as the caller passed it, with no folder of
  // their own.
  for (auto member : group_members(self))
    if (kind_in(member, {"TEACHER", "TEACHER_GOAL", "ORCHESTRATOR", "ORCHESTRATOR_GOAL"}))
      locations.emplace_back(py::reinterpret_borrow<py::object>(member), active_directory);
  for (const auto& [entity, location] : locations) entity.attr("set_checkpoint_uri")(location);
}

void replace_perceptor_from_local_plugin(py::object self, py::object perceptor_name, py::object plugin_root,
                                         py::object rewrite) {
  // Imported before any change, so a failing import leaves the perceptor as it was, even when no
  // rewrite was asked for.
  py::object rewrite_tree = nuvra::import("nuvra_core.utils.oldpathmend", "rewrite_legacy_brevantic_imports_in_tree");
  py::object path = nuvra::import("os.path", "abspath")(plugin_root);
  // Stays a null object unless a name matches, which is what the check after the loop relies on.
  // The first perceptor of that name wins.
  py::object chosen;
  for (auto perceptor : self.attr("perceptors"))
    if (perceptor.attr("get_name")().equal(perceptor_name)) {
      chosen = py::reinterpret_borrow<py::object>(perceptor);
      break;
    }
  if (!chosen) nuvra::value_error("No perceptor named '" + nuvra::str_text(perceptor_name) + "'");
  // The location is held in three places, json_impl, impl_cls and the config's remote_address, and
  // all must change together or they would disagree about where the perceptor comes from.
  py::dict address;
  address["url"] = path;
  chosen.attr("json_impl") = address;
  chosen.attr("impl_cls") = path;
  // Runs after the two assignments above, so the serialiser is called with the new path already in
  // place. A perceptor without impl does not gain one.
  if (nuvra::has_attr(chosen, "impl")) chosen.attr("impl") = chosen.attr("serialize_impl_cls")();
  py::dict update;
  update["remote_address"] = path;
  // model_copy gives a new config, so another holder of the old one sees no change; pydantic does
  // not validate the values in update.
  chosen.attr("config") = chosen.attr("config").attr("model_copy")(py::arg("update") = update);
  // Last, so an unknown perceptor name raises before the tree is touched.
  if (nuvra::truthy(rewrite)) rewrite_tree(path);
}

}  // namespace

void add_initialisation(nuvra::Class& cls, py::module_& m) {
  nuvra::HookMaker hooks(m, "Orchestration");
  // Hooks and methods are attached under the names Python callers use; the "*" in the perceptor
  // signature makes the rewrite flag keyword-only.
  cls.attr("init", hooks.hook("init", {"self"}, init, "Initialises every entity at once, then marks the orchestration."))
      .method("get_remote_loaded_modules", {"self"}, get_remote_loaded_modules)
      .method("get_remote_dependencies", {"self"}, get_remote_dependencies)
      .attr("set_active_directory",
            hooks.method("set_active_directory", {"self", "active_directory: str"}, set_active_directory))
      .attr("replace_perceptor_from_local_plugin",
            hooks.method("replace_perceptor_from_local_plugin",
                         {"self", "perceptor_name: str", "plugin_root: str", "*",
                          "rewrite_legacy_brevantic_imports: bool = False"},
                         replace_perceptor_from_local_plugin));
}

}  // namespace orchestration
