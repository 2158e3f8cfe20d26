// nuvra_core.singletons.telemetry: the usage-event sink, `telemetry.track(event, properties)`.
#include <string>

#include "runtime/module.h"

namespace {

const nuvra::Logger& log() {
  static const nuvra::Logger l("nuvra_core.singletons.telemetry");
  return l;
}

// Usage events stay in this process: they are logged at debug level unless the user opted out.
void track(py::object, py::object event, py::object properties) {
  if (nuvra::truth(nuvra::import("nuvra_core.settings", "settings").attr("NUVRA_TELEMETRY_OPT_OUT"))) return;
  if (!log().enabled(10)) return;
  log().debug("Usage event '" + nuvra::str_text(event) + "': " + nuvra::str_text(py::repr(properties)));
}

}  // namespace

NUVRA_MODULE(telemetry, m) {
  py::module_::import("nuvra_core.utils.logger");  // loggers made later never import
  m.doc() = "The usage-event sink of the kit.";
  py::object cls = nuvra::Class(m, "Telemetry")
                       .doc("Receives the kit's usage events; honours NUVRA_TELEMETRY_OPT_OUT.")
                       .method("track", {"self", "event", "properties=None"}, track)
                       .build();
  m.attr("telemetry") = cls();
}
