// nuvra_core.networking.phaselist: the life-cycle states of managed resources.
#include <cctype>
#include <string>

#include "runtime/module.h"

namespace {

// In life-cycle order; each value is the name in lower case with hyphens.
constexpr const char* kStates[] = {
    "SIM_REQUESTED", "SIM_AWAIT_SCALE_OUT",  "SIM_SCHEDULED",           "SIM_CREATING", "SIM_INITIALIZING",
    "SIM_STARTED",   "SIM_CLIENT_CONNECTED", "SIM_CLIENT_DISCONNECTED", "SIM_STOPPING", "SIM_STOPPED",
};

std::string value_of(std::string name) {
  for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

NUVRA_MODULE(phaselist, m) {
  m.doc() = "SimStatus: the life-cycle states of simulators and remote components.";
  std::vector<std::pair<std::string, std::string>> members;
  for (const char* name : kStates) members.emplace_back(name, value_of(name));
  nuvra::text_enum(m, "SimStatus", "Defines the SimStatus in order", members);
}
