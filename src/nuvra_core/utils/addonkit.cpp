// nuvra_core.utils.addonkit: plug-in manifests, validation, packaging, loading and environments.
#include "nuvra_core/utils/addonkit.h"

namespace addonkit {

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.utils.addonkit");
  return logger;
}

std::string error_text(const py::error_already_set& e) { return py::str(e.value()).cast<std::string>(); }

std::string join(const py::list& items, const std::string& separator) {
  return py::str(separator).attr("join")(items).cast<std::string>();
}

py::object os_path() { return py::module_::import("os").attr("path"); }

py::object path_join(const py::object& a, const py::object& b) { return os_path().attr("join")(a, b); }

}  // namespace addonkit

NUVRA_MODULE(addonkit, m) {
  m.doc() = "Plug-ins: manifests, validation, packaging, loading from folders, archives and URLs, environments.";
  addonkit::init_manifest(m);
  addonkit::init_validation(m);
  addonkit::init_packaging(m);
  addonkit::init_loading(m);
  addonkit::init_fetching(m);
  addonkit::init_environments(m);
  addonkit::init_copies(m);
}
