// Writing the document to one file (with the agents' own export first), and restoring checkpoints.
#include <string>
#include <utility>
#include <vector>

#include "nuvra_core/orchestration/orchestration.h"
#include "runtime/file_writes.h"
#include "runtime/hooks.h"
#include "runtime/module.h"
#include "runtime/paths.h"

namespace orchestration {

// The one-line ASCII JSON text of the export file and the controller archives.
std::string one_line_json(py::handle document) {
  // Shared by export_document here and by other writers, so both kinds of output carry the same
  // form of the document.
  return nuvra::str_text(nuvra::import("json", "dumps")(document));  // ASCII: json.dumps escapes the rest
}

namespace {

// Awaits the agents' exports one after another, store by store, so an exception from one leaves
// the later ones unasked. Groups in squadsets are not walked: a member is reached only when a
// store holds it too.
nuvra::Task export_agents(py::object self, py::object organization_id, py::object project_id) {
  for (const char* store : {"agents", "batonhands", "agents_coordinated"}) {
    for (auto agent : values(self.attr(store))) {
      py::object pending =
          agent.attr("export")(py::arg("organization_id") = organization_id, py::arg("project_id") = project_id);
      co_await pending;
    }
  }
  co_return py::none();
}

// The suffix is settled before anything is written: "run" becomes "run.json", while "run.json"
// stays as given.
void export_document(py::object self, py::object name, py::object organization_id, py::object project_id) {
  std::string path = nuvra::path_text(name, "name");
  log().info("Exporting orchestration to '" + path + "'");
  if (path.find(".json") == std::string::npos) path += ".json";
  // With just one of the two ids given, the agents' export is skipped and the document is still
  // written.
  if (!organization_id.is_none() && !project_id.is_none()) {
    log().info("Exporting agents to Nuvra Storage");
    // This function is a plain one, so the coroutine hook goes through async_to_sync. Looking it
    // up on self lets a subclass's override run, and an exception here leaves before the document
    // is built or the file replaced.
    nuvra::import("nuvra_core.utils.loopkit", "async_to_sync")(self.attr("_export_agents"))(organization_id,
                                                                                              project_id);
  }
  // Built once, so the file and the telemetry event describe the same state.
  py::object document = self.attr("to_json")();
  nuvra::replace_file(nuvra::file_system_path(py::str(path)), one_line_json(document));
  py::dict data;
  data["json"] = document;
  // Sent after the write, so a failed write reports no event.
  nuvra::import("nuvra_core.singletons.pulseledger", "pulseledger")
      .attr("sink")(py::arg("category") = "orchestration", py::arg("data") = data);
}

// Every name is checked before the first agent is asked, so a refused call changes none of them.
void restore_from_checkpoint(py::object self, py::object checkpoint_dir) {
  const std::string directory = nuvra::path_text(checkpoint_dir, "checkpoint_dir");
  std::vector<std::pair<py::object, std::string>> restores;
  // Coordinated agents and members held only by a group are not restored here.
  for (const char* store : {"agents", "batonhands"}) {
    for (auto agent : values(self.attr(store))) {
      py::object name = agent.attr("get_name")();
      nuvra::require_path_name(name, "agent name");
      // A checkpoint_dir of "ckpt" and an agent named "pilot" give "ckpt/pilot".
      restores.emplace_back(py::reinterpret_borrow<py::object>(agent),
                            directory + "/" + nuvra::name_text(name, "agent name"));
    }
  }
  // Only the name checks are all-or-nothing: if one restore raises, the agents before it in the
  // list stay restored.
  for (const auto& [agent, location] : restores) agent.attr("restore_from_checkpoint")(location);
}

}  // namespace

void add_export(nuvra::Class& cls, py::module_& m) {
  nuvra::HookMaker hooks(m, "Orchestration");
  cls.attr("export_inference", hooks.method("export_inference", {"self", "name: str"},
                                            [](py::object self, py::object name) {
                                              const std::string path = nuvra::path_text(name, "name");
                                              log().info("Exporting orchestration for inference to '" + path + "'");
                                              // Passes no ids, so the agents' own export is
                                              // skipped. The suffix is added here whatever the
                                              // name holds: "run" arrives in export_document as
                                              // "run.json" and is left alone there.
                                              self.attr("export")(py::str(path + ".json"));
                                            }))
      .attr("export", hooks.method("export",
                                   {"self", "name: str", "organization_id: Optional[str] = None",
                                    "project_id: Optional[str] = None"},
                                   export_document,
                                   "Writes the document as one line of JSON (after the agents' own export when both "
                                   "ids are given) and sends the \"orchestration\" telemetry event."))
      .attr("_export_agents", hooks.hook("_export_agents", {"self", "organization_id: str = ''", "project_id: str = ''"},
                                         export_agents))
      .attr("restore_from_checkpoint",
            hooks.method("restore_from_checkpoint", {"self", "checkpoint_dir: str"}, restore_from_checkpoint));
}

}  // namespace orchestration
