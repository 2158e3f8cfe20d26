// nuvra_core.networking.textunpacker: the class rebuilder under the path callers import it by;
// the same class object as nuvra_core.networking.remote_agent.textunpacker.DeserializerJson.
#include "runtime/module.h"

NUVRA_MODULE(textunpacker, m) {
  m.doc() = "Rebuilds classes sent by value (also at nuvra_core.networking.remote_agent.textunpacker).";
  m.attr("DeserializerJson") = nuvra::import("nuvra_core.networking.remote_agent.textunpacker", "DeserializerJson");
}
