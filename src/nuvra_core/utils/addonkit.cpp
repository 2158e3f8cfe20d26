// nuvra_core.utils.addonkit: plug-in manifests, validation, packaging, loading and environments.
#include "nuvra_core/utils/addonkit.h"

namespace addonkit {

const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.utils.addonkit");
  return logger;
}

std::string error_text(const py::error_already_set& e) { return nuvra::str_text(e.value()); }

py::str text_argument(const py::object& value, const char* argument) {
  nuvra::require_str(value, argument);
  nuvra::name_text(value, argument);
  return py::reinterpret_borrow<py::str>(value);
}

std::string join(const py::list& items, const std::string& separator) {
  return nuvra::str_text(py::str(separator).attr("join")(items));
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
