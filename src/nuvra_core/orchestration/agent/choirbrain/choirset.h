// nuvra_core.orchestration.agent.choirbrain.choirset: the parts of AgentCoordinatedSet, one file each.
#pragma once

#include "runtime/module.h"

namespace choirset {

// Where the set's neighbours live; each is imported when first used, so the modules load in any order.
inline py::object agent_base() { return nuvra::import("nuvra_core.orchestration.agent.agent", "Agent"); }
inline py::module_ setup_module() { return py::module_::import("nuvra_core.config.brainsetup"); }
inline py::object director(const char* member) {
  return nuvra::import("nuvra_core.config.brainkind", "AgentDirector").attr(member);
}

// Spaces and checkpoints: what the set hands its members and gathers from them.
void add_spaces(nuvra::Class& cls);
// The JSON document: to_json and from_json.
void add_json_form(nuvra::Class& cls);
// Loading from a directory or a URL, and the pickled state.
void add_loading(nuvra::Class& cls);

}  // namespace choirset
