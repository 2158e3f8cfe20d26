// nuvra_core.utils.routekit: the base-directory placeholder of orchestration documents.
#include <string>

#include "runtime/argcheck.h"
#include "runtime/module.h"

namespace {

constexpr const char* kPlaceholder = "$NUVRA_BASE_DIR";

// Paths stay Python text throughout, so any path Python's os.path takes comes back as it would.
py::object full_path(py::object path) {
  nuvra::require_type(path, &PyUnicode_Type, "path");
  py::module_ os_path = py::module_::import("os.path");
  return os_path.attr("abspath")(os_path.attr("expanduser")(path));
}

// The base directory as it must appear inside a JSON string: quotes and backslashes escaped.
py::object json_escaped(const py::object& text) {
  py::object quoted = nuvra::import("json", "dumps")(text, py::arg("ensure_ascii") = false);
  return quoted[py::slice(1, -1, 1)];
}

py::object resolve_base_dir_placeholder(py::module_ m, py::object content) {
  nuvra::require_type(content, &PyUnicode_Type, "content");
  const int holds = PySequence_Contains(content.ptr(), py::str(kPlaceholder).ptr());
  if (holds < 0) throw py::error_already_set();
  if (holds == 0) return content;
  static const nuvra::Name setting("NUVRA_BASE_DIR");
  if (m.attr("settings").attr(setting).is_none())
    nuvra::value_error(std::string("Orchestration configuration contains '") + kPlaceholder +
                       "' placeholder, but the environment variable 'NUVRA_BASE_DIR' is not set. Please set it to "
                       "the base directory of the orchestration.");
  py::object base = full_path(m.attr("settings").attr(setting));
  return content.attr("replace")(kPlaceholder, json_escaped(base));
}

}  // namespace

NUVRA_MODULE(routekit, m) {
  m.doc() =
      "Utilities for path resolution in orchestration configuration files: they resolve the $NUVRA_BASE_DIR "
      "placeholder in orchestration JSON files, allowing orchestrations to be portable across different "
      "environments.";
  py::module_::import("os");
  m.attr("settings") = nuvra::import("nuvra_core.settings", "settings");
  m.attr("NUVRA_BASE_DIR_PLACEHOLDER") = kPlaceholder;
  nuvra::def(
      m, "resolve_base_dir_placeholder", {"content: str"},
      [m](py::object content) { return resolve_base_dir_placeholder(m, content); },
      "Replaces every $NUVRA_BASE_DIR in the document text by the absolute base directory of the settings, "
      "escaped for a JSON string.");
  nuvra::def(m, "full_path", {"path: str"}, full_path,
             "The path with ~ expanded, made absolute against the working directory and normalised.");
}
